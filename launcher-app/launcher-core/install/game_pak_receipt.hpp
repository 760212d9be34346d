// The game archive verification receipt after a successful install or recovery: written only for
// the game_pak the record holds open, and deleted again when the file changes before the call ends,
// so no receipt outlives a change of the game archive.
#pragma once

#include <string>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/target_checks.hpp"
#include "launcher-core/install/verified_client.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

// In order: the game client not running; the release a four-target sparse bundle; the record bound
// to this release (PinnedToDifferentRelease); the client layout; the release's game-pak artifact;
// the record's game_pak present (PreparedTargetMissing) at layout root + "/game_pak" with the
// artifact's final identity (PreparedTargetChanged); a duplicate of its descriptor unchanged; the
// receipt written (ReceiptNotRecorded); unchanged once more, else the receipt is deleted and the
// re-check's error returned.
Status<ClientUpdateError> record_game_pak_receipt(const VerifiedClient& record,
                                                  const content_v2::VerifiedRelease& release,
                                                  const std::string& root,
                                                  const std::string& receipt_path,
                                                  TargetChecks& checks);

}  // namespace qelvo::install
