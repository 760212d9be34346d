// The second half of target preparation for the three small targets and the install itself:
// which small targets need a stage copy and how much room that takes, the stage copies with their
// free-space check and the serialized install marker (prepare_install_journal), then the
// installation under the marker: every prepared file checked again, the marker written and read
// back, each stage moved over its target and verified (game archive first), the marker removed and
// the game archive receipt recorded. A failure before the marker leaves no marker; a failure after
// it leaves the marker for client recovery.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/target_checks.hpp"
#include "launcher-core/install/verified_blob.hpp"
#include "launcher-core/install/verified_target_file.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/base/result.hpp"

namespace qelvo::update {

using install::ClientUpdateError;
using BlobMap = std::map<files::TargetId, install::VerifiedBlob>;

// The bytes the stage copies of the three small targets will need: for each of client-compact,
// cry-render-d3d10 and cry-system a final file that matches removes its stale stage and needs
// nothing; a stage that matches needs nothing; otherwise the stale stage is removed and the final
// size counted (SizeOverflow past 64 bits).
Result<std::uint64_t, ClientUpdateError> measure_small_target_staging(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    install::TargetChecks& checks, const install::ProgressSink& progress);

struct PreparedInstall {
  install::PreparedTargets targets;  // exactly the four
  std::string marker;                // the serialized install marker
  locks::LockFileGuard launch_lock;
};

// The layout and bundle again, no marker, every blob outside the client; the three small targets
// in place, staged from an existing stage, or copied into a new stage (after the free-space check,
// which first removes the stale stages of targets in place when the room is short); the marker
// built and serialized. `game_pak` joins the map as it is.
Result<PreparedInstall, ClientUpdateError> prepare_install_journal(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    const BlobMap& blobs, locks::LockFileGuard launch_lock, install::PreparedTarget game_pak,
    install::TargetChecks& checks, const install::ProgressSink& progress);

struct InstallOutcome {
  bool marker_cleanup_pending = false;  // every target verified, the marker could not be removed
};

// The installation of a prepared install; launch.lock is released at the end on every path.
Result<InstallOutcome, ClientUpdateError> install_prepared_targets(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    PreparedInstall prepared, const std::string& receipt_path, install::TargetChecks& checks,
    const install::ProgressSink& progress);

}  // namespace qelvo::update
