#include "launcher-core/selfupdate/startup_recovery.hpp"

#include <unistd.h>

#include "launcher-core/files/replace.hpp"
#include "launcher-core/selfupdate/context.hpp"
#include "launcher-core/selfupdate/updater_copy.hpp"
#include "launcher-core/selfupdate/work_files.hpp"
#include "launcher-updater/lib/install_dir.hpp"
#include "launcher-updater/lib/process.hpp"
#include "launcher-updater/lib/recovery.hpp"

namespace qelvo::selfupdate {
namespace {

using updater::UpdaterError;
using Outcome = StartupRecoveryOutcome;

updater::IoError io_error_of(const UpdaterCopyError& error) {
  if (error.failure == UpdaterCopyFailure::System) return updater::io_error(error.error);
  return updater::io_message(error.text());
}

// The notice of a journal whose install files already match its side in force: the journal's
// own, else the one its phase implies (none for a finished update).
std::optional<updater::RecoveryNotice> effective_notice(const updater::Journal& journal) {
  if (journal.notice) return journal.notice;
  switch (journal.phase) {
    case updater::UpdatePhase::Restarted:
      return std::nullopt;
    case updater::UpdatePhase::Replacing:
    case updater::UpdatePhase::RestartPending:
      return updater::RecoveryNotice::CompletedNew;
    case updater::UpdatePhase::Preparing:
    case updater::UpdatePhase::RollingBack:
    case updater::UpdatePhase::RolledBack:
      return updater::RecoveryNotice::RestoredOld;
  }
  return std::nullopt;
}

Outcome with_notice(updater::UpdateLock lock, std::optional<std::string> notice) {
  Outcome out;
  out.kind = notice ? Outcome::Kind::Notice : Outcome::Kind::NothingToReport;
  out.notice = std::move(notice);
  out.lock = std::move(lock);
  return out;
}

// Points the journal at the copy that settles it, copies that copy's updater program into the
// working folder and starts it in recover mode.
Status<UpdaterError> start_recovery_updater(const std::string& install_dir,
                                            const std::string& work_dir, updater::Journal journal) {
  auto source = updater::select_recovery_source(install_dir, journal);
  if (!source) return err(std::move(source).error());
  if (auto written = updater::write_journal(install_dir, journal); !written) return written;

  if (auto made = files::ensure_directory_chain(work_dir); !made) {
    return err(UpdaterError::state_access(updater::io_error(os_error_of(made.error()))));
  }
  // The updater of the side the recovery leaves in place, checked against the journal.
  const updater::Side side =
      *source == updater::RecoverySource::Stage ? updater::Side::New : updater::Side::Old;
  std::optional<updater::Fingerprint> expected;
  for (const updater::JournalFile& file : journal.files) {
    if (file.name == kUpdaterProgramName) expected = updater::side_of(file, side);
  }
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  auto copy = copy_updater_program(
      updater::join_path(updater::recovery_source_dir(install_dir, *source), kUpdaterProgramName),
      work_dir, recovery_updater_name(pid), expected);
  if (!copy) return err(UpdaterError::state_access(io_error_of(copy.error())));

  const std::vector<std::string> args = {"--recover",
                                         "--install-dir",
                                         install_dir,
                                         "--launcher",
                                         updater::launcher_executable(install_dir),
                                         "--error-file",
                                         updater::join_path(work_dir, kErrorReportName),
                                         "--parent-pid",
                                         std::to_string(pid)};
  if (auto started = updater::start_detached(*copy, args, install_dir); !started) {
    return err(UpdaterError::restart(started.error()));
  }
  return ok_unit;
}

}  // namespace

std::optional<std::string> recovery_notice_text(std::optional<updater::RecoveryNotice> notice) {
  if (!notice) return std::nullopt;
  return std::string(*notice == updater::RecoveryNotice::CompletedNew ? kCompletedNewNotice
                                                                      : kRestoredOldNotice);
}

Result<StartupRecoveryOutcome, UpdaterError> recover_interrupted_launcher_update(
    const std::string& install_dir, const std::string& work_dir,
    const updater::RetryPolicy& retry) {
  auto canonical = updater::resolve_install_dir(install_dir);
  if (!canonical) return err(std::move(canonical).error());
  auto lock = updater::lock_install_dir(*canonical, retry);
  if (!lock) return err(std::move(lock).error());

  auto state_dir = updater::require_directory(updater::state_dir_path(*canonical));
  if (!state_dir) return err(UpdaterError::state_access(state_dir.error()));
  if (!*state_dir) return with_notice(std::move(*lock), std::nullopt);

  auto journal = updater::load_journal(*canonical, updater::kUpdateLayout);
  if (!journal) return err(std::move(journal).error());
  if (!*journal) {
    if (auto cleaned = updater::clean_stale_update_state(*canonical); !cleaned) {
      return err(std::move(cleaned).error());
    }
    return with_notice(std::move(*lock), std::string(kCleanedUpNotice));
  }

  const updater::Journal& found = **journal;
  const updater::Side side = updater::side_in_force(found.phase);
  if (updater::verify_managed_files(*canonical, found.files, side)) {
    if (auto cleaned = updater::clean_stale_update_state(*canonical); !cleaned) {
      return err(std::move(cleaned).error());
    }
    return with_notice(std::move(*lock), recovery_notice_text(effective_notice(found)));
  }
  if (found.phase == updater::UpdatePhase::Preparing) {
    return err(UpdaterError::file_changed(*canonical));
  }
  if (auto started = start_recovery_updater(*canonical, work_dir, found); !started) {
    return err(std::move(started).error());
  }
  Outcome out;
  out.kind = Outcome::Kind::RecoveryUpdaterStarted;
  out.lock = std::move(*lock);
  return out;
}

}  // namespace qelvo::selfupdate
