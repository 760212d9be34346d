// Client recovery: settles a client whose managed install was interrupted. The install marker
// names the exact release it was written for; that release is reloaded from the envelope cache
// (no network), every managed target must have its final identity at its own path or as a
// verified stage beside it (then moved over the target), and only then is the marker removed and
// the game archive receipt recorded. Nothing is downloaded, copied or rebuilt: a client that
// cannot be completed that way stays recoveryRequired with its marker, so the next start,
// sign-in, status refresh or update tries again.
//
// Its second duty is the clean-up after an earlier run that verified every target but could not
// remove the marker (a pending-recovery record): it ends that record once the marker is gone.
//
// The file work runs in the blocking jobs below; recover_client only locks, compares, emits and
// waits. The callers hold the client-operation lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher-core/content_v2/error.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "launcher-core/update/runtime_host.hpp"
#include "platform/base/result.hpp"

namespace qelvo::update {

class RecoveryError {
 public:
  enum class Kind : std::uint8_t {
    NoClientSelected,        // "client recovery is required but no client is selected"
    MarkerMissing,           // "client recovery remains required but its install marker is missing"
    PendingMismatch,         // "the selected client does not match pending recovery cleanup"
    ChangedBeforeCleanup,    // "the selected client changed before recovery cleanup"
    ChangedDuringCleanup,    // "the selected client changed during recovery cleanup"
    ChangedBeforeRecovery,   // "the selected client changed before recovery"
    ChangedDuringRecovery,   // "the selected client changed during recovery"
    CleanupPending,          // "install marker cleanup is still pending at {}"
    ClientUpdate,            // a job's ClientUpdateError, its text
    Content,                 // the release could not be reloaded: the ContentV2Error's text
    LaunchLock,              // launch.lock could not be taken: the lock error's text
    Worker,                  // a job could not deliver a result: its description
  };
  static RecoveryError of(Kind kind) { return RecoveryError(kind, {}); }
  static RecoveryError cleanup_pending(std::string marker_path) {
    return RecoveryError(Kind::CleanupPending, std::move(marker_path));
  }
  static RecoveryError with_text(Kind kind, std::string text) {
    return RecoveryError(kind, std::move(text));
  }
  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  RecoveryError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The marker file as it was read.
struct ReadMarker {
  install::InstallMarker marker;
  std::string bytes;
};

// Blocking: none when nothing is at the marker path (or it vanished while read); the parsed
// marker; or the error: a metadata failure other than not-found is Io, the layout's own error, a
// bounded read (4096 bytes) failure Storage, a malformed marker MarkerInvalid.
Result<std::optional<ReadMarker>, install::ClientUpdateError> read_install_marker_job(
    const std::string& client_root);

// Blocking, for the clean-up: the game client not running, the layout, no marker (checked twice),
// the game client still not running. The guard is released on every path.
Status<install::ClientUpdateError> find_install_marker_job(const std::string& client_root,
                                                           locks::LockFileGuard launch_lock);

struct InstallRecoveryResult {
  std::string marker_path;
  bool cleanup_pending = false;  // every target verified, the marker could not be removed
};

// Blocking: the layout and bundle; the marker read (none: NoUnfinishedUpdate) and equal field by
// field to the one this release writes (else PinnedToDifferentRelease); the game client not
// running; every target verified or completed from its stage (else StoppedAfterInstallBegan with
// the marker path); the marker removed only while unchanged (a failure sets cleanup_pending).
// launch.lock is released before the receipt is recorded (its failure discards the receipt file).
Result<InstallRecoveryResult, install::ClientUpdateError> verify_install_job(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    locks::LockFileGuard launch_lock, const std::string& receipt_path,
    const install::ProgressSink& progress);

// Settles the selected client; success when nothing needed recovering or the recovery or
// clean-up finished.
Status<RecoveryError> recover_client(RuntimeHost& host, const UpdateEnvironment& environment);

}  // namespace qelvo::update
