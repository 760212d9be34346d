// The body of `install_launcher_update` after the runtime's refusals: downloads the pending
// release's archive, proves its length and SHA-256, copies the installed updater to a per-run file
// and starts that copy in update mode. The caller ends the process with exit code 0 after a
// restarting state; this library never ends the process itself.
#pragma once

#include <string>
#include <vector>

#include "launcher-core/selfupdate/context.hpp"
#include "launcher-core/selfupdate/install_error.hpp"
#include "launcher-core/selfupdate/manifest.hpp"
#include "launcher-core/selfupdate/update_state.hpp"
#include "platform/base/result.hpp"

namespace qelvo::selfupdate {

// The updater's update-mode arguments, in their order.
std::vector<std::string> update_mode_arguments(const std::string& archive_path,
                                               const LauncherUpdateRelease& release,
                                               const LauncherUpdateContext& context);

// The caller holds the client-operation lock (tried without waiting) and the launcher-update
// operation lock, and has refused while an activity is set (LauncherInstallError Busy).
// Answers the NotReady refusal (nothing changed or emitted) when no release is pending. Otherwise
// the install ends in a state already stored and emitted: restarting, which is answered (the
// updater copy runs; the caller requests exit code 0), or failed with both flags set and the
// failure's text, in which case that failure is answered with the same text (the pending release
// stays, so the install can run again). "launcher-update-progress" is emitted for every piece
// received.
Result<LauncherUpdateState, LauncherInstallError> install_pending_launcher_update(
    LauncherUpdateSink& sink, const LauncherUpdateContext& context);

}  // namespace qelvo::selfupdate
