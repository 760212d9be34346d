#include "launcher-updater/lib/recovery.hpp"

namespace qelvo::updater {

namespace {

// Rolling back needs a backup that matches the old side; the journal (in memory) then says so.
Status<UpdaterError> select_roll_back(const std::string& install_dir, Journal& journal) {
  auto backup_ok = verify_managed_files(backup_dir_path(install_dir), journal.files, Side::Old);
  if (!backup_ok) return backup_ok;
  journal.phase = UpdatePhase::RollingBack;
  journal.notice = RecoveryNotice::RestoredOld;
  return ok_unit;
}

}  // namespace

Side side_in_force(UpdatePhase phase) { return phase_uses_new_side(phase) ? Side::New : Side::Old; }

std::string recovery_source_dir(const std::string& install_dir, RecoverySource source) {
  return source == RecoverySource::Stage ? stage_dir_path(install_dir)
                                         : backup_dir_path(install_dir);
}

Result<RecoverySource, UpdaterError> select_recovery_source(const std::string& install_dir,
                                                            Journal& journal) {
  if (phase_uses_new_side(journal.phase) &&
      verify_managed_files(stage_dir_path(install_dir), journal.files, Side::New).ok()) {
    journal.phase = UpdatePhase::Replacing;
    journal.notice = RecoveryNotice::CompletedNew;
    return RecoverySource::Stage;
  }
  auto selected = select_roll_back(install_dir, journal);
  if (!selected) return err(std::move(selected).error());
  return RecoverySource::Backup;
}

Status<UpdaterError> recover_from_journal(const std::string& install_dir, Journal& journal,
                                          CheckpointHook hook, void* context) {
  const Side side = side_in_force(journal.phase);
  if (verify_managed_files(install_dir, journal.files, side).ok()) {
    if (side == Side::New) {
      journal.phase = UpdatePhase::RestartPending;
      journal.notice = RecoveryNotice::CompletedNew;
    } else {
      journal.phase = UpdatePhase::RolledBack;
      journal.notice = RecoveryNotice::RestoredOld;
    }
    auto written = write_journal(install_dir, journal);
    if (!written) return written;
    pass_checkpoint(hook, context, "recovery:alreadyComplete");
    return ok_unit;
  }
  if (journal.phase == UpdatePhase::Preparing) {
    return err(UpdaterError::file_changed(install_dir));
  }

  auto source = select_recovery_source(install_dir, journal);
  if (!source) return err(std::move(source).error());
  const bool forward = *source == RecoverySource::Stage;
  auto written = write_journal(install_dir, journal);
  if (!written) return written;
  pass_checkpoint(hook, context, "recovery:selected");

  auto copied = copy_managed_files(install_dir, journal.files, !forward, hook, context);
  if (!copied) return copied;

  journal.phase = forward ? UpdatePhase::RestartPending : UpdatePhase::RolledBack;
  written = write_journal(install_dir, journal);
  if (!written) return written;
  pass_checkpoint(hook, context, "recovery:complete");
  return ok_unit;
}

Status<UpdaterError> roll_back_update(const std::string& install_dir, Journal& journal) {
  auto selected = select_roll_back(install_dir, journal);
  if (!selected) return selected;
  auto written = write_journal(install_dir, journal);
  if (!written) return written;
  auto copied = copy_managed_files(install_dir, journal.files, true, no_checkpoint, nullptr);
  if (!copied) return copied;
  journal.phase = UpdatePhase::RolledBack;
  return write_journal(install_dir, journal);
}

}  // namespace qelvo::updater
