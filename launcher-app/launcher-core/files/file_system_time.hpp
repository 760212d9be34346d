// The clock that stamps a file, read where the file lies. A file system stamps files by its own
// clock: this machine's for local drives and for most userspace drivers, the server's for a network
// share, each cut to the file system's own tick. Comparing a file's times with a moment of that
// same clock needs no assumption about how far it is from this machine's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher-core/files/file_records.hpp"

namespace qelvo::files {

// The modification time that the file system holding `path` gives a file it creates now in the
// folder of `path`: an unnamed file (O_TMPFILE) where the file system has them, else a file named
// as a temporary of the replacement (".qelvo-clock.qelvo-new-" + PID + "-" + N), removed at once
// (one left by a crash is removed like the replacement's other leftovers, before the new one is
// made). None when no file can be made there (a read-only or full drive, no permission) or when the
// new file lies on another device than `device` (a mount point between the two): the caller then
// knows no moment.
std::optional<FileSystemTime> file_system_time_beside(const std::string& path,
                                                      std::uint64_t device);

// Removes, in the folder of `path`, the named clock files of file_system_time_beside that ended
// readers left there (leftover_temporaries.hpp), as a read of the clock does first; for a check
// that reads no clock. Best effort: nothing is reported.
void clear_clock_files_beside(const std::string& path);

}  // namespace qelvo::files
