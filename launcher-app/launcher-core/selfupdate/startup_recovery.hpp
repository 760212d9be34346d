// Start-up recovery of an interrupted launcher update. At every start the launcher takes the
// install directory's update lock (waiting while an updater holds it) and settles what the journal
// there describes, with the decision rules of the update journal library: install files that
// already hold one side completely only need the update state removed (with a notice); otherwise
// the journal is pointed at stage or backup, a recovery copy of the updater is started with
// --recover, and the launcher must end with exit code 0 so that the copy can finish.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher-updater/lib/errors.hpp"
#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "launcher-updater/lib/replacement.hpp"
#include "platform/base/result.hpp"

namespace qelvo::selfupdate {

inline constexpr std::string_view kCleanedUpNotice =
    "An interrupted launcher update was cleaned up. The installed version is ready.";
inline constexpr std::string_view kCompletedNewNotice =
    "An interrupted launcher update was recovered. The complete new version is ready.";
inline constexpr std::string_view kRestoredOldNotice =
    "An interrupted launcher update was recovered. The complete previous version is ready.";

struct StartupRecoveryOutcome {
  enum class Kind { NothingToReport, Notice, RecoveryUpdaterStarted };
  Kind kind = Kind::NothingToReport;
  std::optional<std::string> notice;  // Notice only
  // The install directory's update lock, held; the runtime keeps it for its whole run.
  updater::UpdateLock lock;
};

std::optional<std::string> recovery_notice_text(std::optional<updater::RecoveryNotice> notice);

// `install_dir` is the folder of the running launcher (resolved here to its canonical form),
// `work_dir` the update working folder that receives the recovery copy and, through the updater,
// the error report. An error has released the lock again. `retry` is the update lock's waiting
// rule.
Result<StartupRecoveryOutcome, updater::UpdaterError> recover_interrupted_launcher_update(
    const std::string& install_dir, const std::string& work_dir,
    const updater::RetryPolicy& retry = {});

}  // namespace qelvo::selfupdate
