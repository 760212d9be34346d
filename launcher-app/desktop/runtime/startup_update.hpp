// The launcher-update steps of start-up: settling an interrupted self-update in the install
// directory (holding its update lock for the life of the runtime), the updater's error report, and
// the tidying of the update working folder.
#pragma once

#include <optional>
#include <string>

#include "launcher-updater/lib/errors.hpp"
#include "launcher-updater/lib/replacement.hpp"
#include "platform/base/result.hpp"

namespace qelvo::runtime {

struct StartupRecovery {
  updater::UpdateLock lock;           // the install directory's update lock, held
  std::optional<std::string> notice;  // a notice for the player
  bool recovery_updater_started = false;
};

// Takes the install directory's update lock and settles what the journal there describes: when the
// install files already hold one complete side the update state is removed (with a notice);
// otherwise the journal is pointed at stage or backup and a recovery copy of the updater is
// started, after which the launcher must end with exit code 0.
Result<StartupRecovery, updater::UpdaterError> recover_interrupted_launcher_update(
    const std::string& install_dir, const std::string& update_workdir,
    const updater::RetryPolicy& retry = {});

// The report left in last-error.txt, trimmed; none when there is none (never fails).
std::optional<std::string> read_updater_error_report(const std::string& report_path);

// Removes updater copies, downloaded archives and last-error.txt from the working folder.
Status<updater::UpdaterError> clean_launcher_update_directory(
    const std::string& update_workdir, const updater::RetryPolicy& retry = {});

}  // namespace qelvo::runtime
