// The launcher-update steps of the runtime's construction, in their order: the start-up recovery
// (which takes the update lock), the updater's error report, the working-folder clean-up and the
// first launcher-update state.
#pragma once

#include <optional>
#include <string>

#include "launcher-core/selfupdate/startup_recovery.hpp"
#include "launcher-core/selfupdate/update_state.hpp"

namespace qelvo::selfupdate {

struct LauncherUpdateStartup {
  // A recovery updater was started: the caller ends the process at once with exit code 0; nothing
  // else was done and `initial_state` is not meaningful.
  bool recovery_updater_started = false;
  // The install directory's update lock, held; the runtime keeps it until it is dropped.
  updater::UpdateLock lock;
  // The start-up recovery's notice, when it had one.
  std::optional<std::string> notice;
  LauncherUpdateState initial_state;
};

// An error (of the recovery or the clean-up) fails the runtime's construction with its text.
Result<LauncherUpdateStartup, updater::UpdaterError> run_launcher_update_startup(
    const std::string& install_dir, const std::string& data_dir, const std::string& current_version,
    bool has_update_key, const updater::RetryPolicy& retry = {});

}  // namespace qelvo::selfupdate
