#include "launcher-core/launch/play_steps.hpp"

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/launch/client_paths.hpp"
#include "launcher-core/launch/system_cfg.hpp"
#include "launcher-core/locks/lock_files.hpp"

namespace qelvo::launch {

std::string_view play_refusal_text(PlayRefusal refusal) {
  switch (refusal) {
    case PlayRefusal::SelectionChanged:
      return "the selected client changed while Play was being verified";
    case PlayRefusal::ClientDoesNotMatchRelease:
      return "the selected client does not match the signed required release";
    case PlayRefusal::ReleaseChangedWhileVerifying:
      return "the signed required release changed while Play was being verified";
    case PlayRefusal::ReleaseChangedWhilePreparing:
      return "the signed required release changed while Play was being prepared";
  }
  return {};
}

Result<VerifiedExecutable, LaunchError> prepare_play(
    const settings::LauncherConfig& config, std::string_view catalog_text,
    const std::string& scanned_client_folder, const std::optional<std::string>& documents_dir) {
  auto executable = verify_play_executable(config, catalog_text);
  if (!executable) return err(std::move(executable).error());
  if (!same_path_components(executable->client_folder, scanned_client_folder)) {
    return err(LaunchError::client_directory_mismatch());
  }
  if (!documents_dir) return err(LaunchError::documents_unavailable());
  const std::string cfg = files::join_path(*documents_dir, kSystemCfgRelativePath);
  if (auto written = write_system_cfg(cfg, config.locale, config.skip_intro); !written) {
    return err(LaunchError::system_cfg(std::move(written).error()));
  }
  return executable;
}

Status<LaunchError> refuse_running_client() {
  if (auto running = locks::find_running_client(); !running) {
    return err(LaunchError::running_client(std::move(running).error()));
  }
  return ok_unit;
}

TicketFailureAction ticket_failure_action(const api::ApiError& error) {
  switch (error.kind()) {
    case api::ApiError::Kind::RetainedSessionInvalid:
      return TicketFailureAction::SignOut;
    case api::ApiError::Kind::PasswordResetRequired:
      return TicketFailureAction::PasswordReset;
    case api::ApiError::Kind::Unavailable:
      return TicketFailureAction::Maintenance;
    default:
      return TicketFailureAction::Abandon;
  }
}

}  // namespace qelvo::launch
