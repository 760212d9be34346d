// The moment a game archive receipt records: the client drive's own clock, read beside the archive
// before its bytes are read for the identity. A receipt vouches only for a stamp whose times lie
// more than kTimestampTick before that moment (receipt.hpp), so the moment read right after the
// archive was written or moved into place (a move sets the status-change time on most Linux file
// systems) gives a receipt that can never vouch, and the next check hashes the archive again.
// Waiting out the rest of that tick before the moment is read, and so before the archive is hashed,
// gives a receipt that vouches from then on: the hash still reads every byte after the moment, so
// the rule's reasoning is unchanged, and the wait costs about one tick after a move (about two on a
// drive whose clock moves in 2 s steps) instead of a pass over the whole archive.
#pragma once

#include <optional>
#include <string>

#include "launcher-core/files/file_records.hpp"

namespace qelvo::assessment {

// The drive's clock beside `path` (files::file_system_time_beside on the stamp's device); none for
// a stamp of the other platform, or when no file can be made there.
std::optional<files::FileSystemTime> moment_beside(const std::string& path,
                                                   const files::FileChangeStamp& stamp);

// moment_beside, read once the stamp has settled before it: while the stamp's latest time lies
// within kTimestampTick of the reading, this thread sleeps (by this machine's clock) until the
// drive's clock should have passed that time by the tick and reads it again. It sleeps at most the
// time the first reading leaves (up to two ticks, for a stamp just under a tick ahead of it) plus
// one tick more (a drive whose clock moves in steps, the FAT family's 2 s, reads past the tick only
// at its next step) and the coarse clock's lag: 6.05 s in all, with at most 64 readings. A drive
// whose clock runs with this machine's has passed within the first part, two ticks at most. It
// gives up at once when the stamp's latest time lies a tick or more ahead of the first reading (a
// file dated in the future, a clock set back), and after that bound; it then gives the last
// reading, for which no receipt vouches. None as moment_beside.
std::optional<files::FileSystemTime> settled_moment_beside(const std::string& path,
                                                           const files::FileChangeStamp& stamp);

}  // namespace qelvo::assessment
