// The one blocking job of a managed update that changes the client folder. It brings the four
// managed targets of the selected client to the identities the verified release names:
//  1. preparation, which changes no managed target's final file except game_pak on the restore
//     route (an unrecognized game_pak is removed, the pristine base restored in its place and,
//     once the stage has been rebuilt from it, removed again): game_pak's route, its rebuilt
//     stage, the stage copies of the small targets, the free-space checks and the install marker;
//  2. installation: the marker written, every stage moved over its target and verified, the
//     marker removed and the game archive receipt recorded.
// A failure in preparation leaves no marker (stage files may remain; the next run clears or reuses
// them); a failure in installation leaves the marker for client recovery. The caller learns
// whether installation began only from the marker on disk.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/target_checks.hpp"
#include "launcher-core/install/target_preparation_error.hpp"
#include "launcher-core/install/verified_blob.hpp"
#include "launcher-core/install/verified_target_file.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/base/result.hpp"

namespace qelvo::update {

// Everything the job owns and releases.
struct TargetPreparationRequest {
  content_v2::VerifiedRelease release;
  std::string client_root;
  std::string repair_source_root;  // the data folder that holds ".qelvo-v2-repair"
  std::string receipt_path;        // game-pak-verification-v1.json
  install::ProgressSink progress;
  std::map<files::TargetId, install::VerifiedBlob> blobs;
  locks::LockFileGuard launch_lock;  // unlocked and closed when the job ends, on every path
  // The pre-install check's game_pak, present only when it is the base of a direct update.
  std::optional<install::VerifiedTargetFile> direct_base;
  install::TargetChecks* checks = nullptr;
};

struct PreparationOutcome {
  bool marker_cleanup_pending = false;
};

// The error that ended the job: from preparation or from installation.
using PreparationError = std::variant<install::TargetPreparationError, install::ClientUpdateError>;
std::string preparation_error_text(const PreparationError& e);

Result<PreparationOutcome, PreparationError> prepare_managed_targets(
    TargetPreparationRequest request);

}  // namespace qelvo::update
