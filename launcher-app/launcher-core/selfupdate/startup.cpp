#include "launcher-core/selfupdate/startup.hpp"

#include "launcher-core/selfupdate/context.hpp"
#include "launcher-core/selfupdate/error_report.hpp"
#include "launcher-core/selfupdate/work_dir_cleanup.hpp"

namespace qelvo::selfupdate {

Result<LauncherUpdateStartup, updater::UpdaterError> run_launcher_update_startup(
    const std::string& install_dir, const std::string& data_dir, const std::string& current_version,
    bool has_update_key, const updater::RetryPolicy& retry) {
  const std::string work_dir = update_work_dir(data_dir);
  auto recovery = recover_interrupted_launcher_update(install_dir, work_dir, retry);
  if (!recovery) return err(std::move(recovery).error());
  LauncherUpdateStartup out;
  out.lock = std::move(recovery->lock);
  if (recovery->kind == StartupRecoveryOutcome::Kind::RecoveryUpdaterStarted) {
    out.recovery_updater_started = true;
    return out;
  }
  out.notice = std::move(recovery->notice);
  std::optional<std::string> report = read_updater_error_report(work_dir);
  if (auto cleaned = clean_launcher_update_directory(work_dir, retry); !cleaned) {
    return err(std::move(cleaned).error());
  }
  out.initial_state =
      initial_launcher_update_state(current_version, report, out.notice, has_update_key);
  return out;
}

}  // namespace qelvo::selfupdate
