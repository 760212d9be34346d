// Identification of one managed file against a short ordered list of acceptable identities. Every
// byte is read through a descriptor that the safe-file layer opened without following links; the
// change stamp is taken before and after hashing; a match is held open, rewound, for later
// re-checks.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "launcher-core/assessment/progress.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/verified_target_file.hpp"
#include "platform/base/result.hpp"

namespace qelvo::assessment {

using files::FileIdentity;
using install::VerifiedTargetFile;

// Matched (the held file and the index of the first equal candidate) or Unmatched (absent, a size
// no candidate has, a size that changed while opening, or a digest no candidate has).
struct TargetMatch {
  std::optional<VerifiedTargetFile> file;
  std::size_t candidate = 0;
  bool matched() const { return file.has_value(); }
  static TargetMatch unmatched() { return {}; }
};

// Two identities are equal when sizes and digest texts are equal.
inline bool file_identity_eq(const FileIdentity& a, const FileIdentity& b) {
  return a.size == b.size && a.sha256 == b.sha256;
}

// When the game archive's moment (the held file's hashed_after) is read: at once, or once the
// archive's times have settled before it (settled_moment_beside: about a tick after a move, at most
// 6.05 s), so that a receipt recorded for this hash vouches for the archive at once. The latter is
// for an archive that was just moved into place, whose status-change time the move has just set.
enum class ArchiveMoment { AtOnce, AfterTheTick };

// In order: for client-compact, no SQLite companion (CompactDatabaseInvalid); the path's own
// metadata (Storage; absent: Unmatched); a candidate of that size must exist (else Unmatched,
// nothing opened); safe open (Storage; another size: Unmatched); stamp; for game-pak the drive's
// clock beside the file as `moment` says (kept as the held file's hashed_after; other targets
// ignore `moment`); hash with progress; stamp again (moved: PreparedTargetChanged); first equal
// candidate (none: Unmatched); for client-compact the database check (CompactDatabaseInvalid);
// reopen_unchanged_file; rewind (Io).
Result<TargetMatch, install::ClientUpdateError> verify_target_file(
    TargetId target, const std::string& path, std::span<const FileIdentity> candidates,
    VerificationMode mode, const install::ProgressSink& progress,
    ArchiveMoment moment = ArchiveMoment::AtOnce);

}  // namespace qelvo::assessment
