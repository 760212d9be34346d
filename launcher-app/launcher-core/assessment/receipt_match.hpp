// The one rule by which a stored verification receipt stands in for hashing the game archive. The
// receipt is asked only for an existing archive whose size some candidate has; it vouches only for
// a candidate of the opened file's size, and the file is then confirmed unchanged (the re-open
// check, and its change stamp taken again must equal the first) and rewound. A stamp that moves
// between the two readings is an error, never a reason to hash.
#pragma once

#include <span>
#include <string>

#include "launcher-core/assessment/target_verification.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/target_checks.hpp"
#include "platform/base/result.hpp"

namespace qelvo::assessment {

struct ReceiptAnswer {
  enum class Kind {
    NotVouched,   // absent, a size no candidate has, or a receipt that names no fitting candidate
    SizeChanged,  // the opened file's size differs from the path's metadata
    Vouched,      // `match` holds the file and the candidate the receipt names
  };
  Kind kind = Kind::NotVouched;
  TargetMatch match;
};

// First, best effort, the drive clock's files that ended readers left beside the archive are
// removed (files::clear_clock_files_beside): a check the receipt spares reads no clock, and reading
// it is what removes them otherwise. Then in order: the path's metadata (Storage); the safe open
// (Storage); the opened size against the metadata; the change stamp (Storage);
// reuse_verification_receipt with `client_root_sha256`; then for a candidate of the file's size
// checks.reopen_unchanged_file (its error), the stamp again (Storage; moved: PreparedTargetChanged
// for game-pak) and the rewind (Io). A Vouched file carries the receipt's moment as its
// hashed_after. Every file this opens is closed again unless it is Vouched.
Result<ReceiptAnswer, install::ClientUpdateError> match_game_pak_by_receipt(
    const content_v2::VerifiedRelease& release, const std::string& client_root_sha256,
    const std::string& receipt_path, const std::string& path,
    std::span<const FileIdentity> candidates, install::TargetChecks& checks);

}  // namespace qelvo::assessment
