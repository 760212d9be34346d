// One target checked against the release it should match. The game archive first asks the
// verification receipt: while the archive's change stamp equals the receipt's, its times lie more
// than a tick before the receipt's moment, and the receipt names this release, client root and a
// candidate, the archive is matched without reading its bytes (one metadata read, one open, two
// change stamps and the re-open check). After hashing the game archive a new receipt is recorded
// with the moment taken before that hash; a failure to record is ignored.
#pragma once

#include <span>
#include <string>

#include "launcher-core/assessment/target_verification.hpp"
#include "launcher-core/content_v2/manifest.hpp"

namespace qelvo::assessment {

// Targets other than game-pak: verify_target_file with plain progress ids. game-pak: the receipt
// is tried first (see above); otherwise verify_target_file, and on a match the receipt is recorded
// for `release`, the client-root digest, the matched identity and the stamp. Errors: Storage for
// the metadata read and the open, PreparedTargetChanged when the stamp moves during the re-check,
// Io when the rewind fails, and those of verify_target_file.
Result<TargetMatch, install::ClientUpdateError> check_target_against_release(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    const std::string& receipt_path, TargetId target, const std::string& path,
    std::span<const FileIdentity> candidates, const install::ProgressSink& progress);

}  // namespace qelvo::assessment
