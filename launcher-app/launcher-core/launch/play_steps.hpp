// The steps of Play that touch no runtime state: the preparation before the last release check,
// the running-client refusal before the game start, how a failed ticket request settles, and the
// fixed texts of Play's own checks. The runtime's `play` command takes the locks, calls these,
// applies the state transitions and emits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/api/api_error.hpp"
#include "launcher-core/launch/client_executable.hpp"
#include "launcher-core/launch/launch_error.hpp"
#include "launcher-core/settings/settings.hpp"
#include "platform/base/result.hpp"

namespace qelvo::launch {

// Play's own refusals, each with its fixed text.
enum class PlayRefusal {
  SelectionChanged,              // "the selected client changed while Play was being verified"
  ClientDoesNotMatchRelease,     // "the selected client does not match the signed required release"
  ReleaseChangedWhileVerifying,  // "the signed required release changed while Play was being
                                 //  verified"
  ReleaseChangedWhilePreparing,  // "the signed required release changed while Play was being
                                 //  prepared"
};
std::string_view play_refusal_text(PlayRefusal refusal);

// The preparation, in this order (the first failure ends it; the executable is then closed):
//  1. verify_play_executable on the configuration copy;
//  2. the verified executable's client folder must equal `scanned_client_folder` (by components),
//     else ClientDirectoryMismatch;
//  3. `documents_dir` must be present (the resolved Documents folder), else DocumentsUnavailable;
//  4. write_system_cfg on <documents_dir>/Qelvo/system.cfg with the copy's locale and skipIntro
//     (SystemCfg).
// Gives the verified executable, which the caller adds to its verified-client record.
Result<VerifiedExecutable, LaunchError> prepare_play(
    const settings::LauncherConfig& config, std::string_view catalog_text,
    const std::string& scanned_client_folder, const std::optional<std::string>& documents_dir);

// Nothing when no game client runs; else RunningClient with the refusal.
Status<LaunchError> refuse_running_client();

// How a failed play ticket request settles the launcher.
enum class TicketFailureAction {
  SignOut,        // RetainedSessionInvalid: sign out and forget the retained session
  PasswordReset,  // PasswordResetRequired: the password-reset clean-up
  Maintenance,    // Unavailable: log "play ticket", enter maintenance with automatic retry
  Abandon,        // anything else: log "play ticket", abandon Play
};
TicketFailureAction ticket_failure_action(const api::ApiError& error);

}  // namespace qelvo::launch
