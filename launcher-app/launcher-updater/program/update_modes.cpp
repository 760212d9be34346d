#include "launcher-updater/program/update_modes.hpp"

#include <unistd.h>

#include <string_view>

#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/lib/install_dir.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "launcher-updater/lib/process.hpp"
#include "launcher-updater/lib/recovery.hpp"
#include "launcher-updater/lib/replacement.hpp"
#include "launcher-updater/lib/test_hooks.hpp"
#include "launcher-updater/program/archive.hpp"
#include "launcher-updater/program/settlement.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::updater {

namespace {

// One line on the inherited standard error; without one, nothing happens.
void print_line(std::string_view prefix, const std::string& text) {
  std::string line = std::string(prefix) + text + "\n";
  (void)platform::write_all(STDERR_FILENO, line.data(), line.size());
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = slash + 1;
  }
  return out;
}

// A folder that resolves names ignoring letter case (a drive formatted for Windows) lets the
// launcher file be reached under another spelling, and the canonical path keeps that spelling.
// Such a path still names the launcher file when it lies in the install directory, differs from
// the launcher file name only in ASCII letter case, is a regular file, and the folder holds the
// launcher file under its own name but no entry of the given spelling: the lookup then matched an
// entry of another spelling, and the only one is the launcher file. On a folder that tells the
// spellings apart, a regular file of another spelling is an entry of its own, so it never passes.
Result<bool, IoError> names_launcher_in_other_case(const std::string& install_dir,
                                                   const std::string& canonical_launcher) {
  const std::string_view launcher_file = kUpdateLayout.launcher_file;
  if (path_components(parent_path(canonical_launcher)) != path_components(install_dir)) {
    return false;
  }
  auto folder = open_parent_folder(canonical_launcher);
  if (!folder) return err(std::move(folder).error());
  if (!ascii::iequal(folder->name, launcher_file)) return false;
  auto kind = require_regular_file(canonical_launcher);
  if (!kind.ok() || !*kind) return false;
  auto entries = platform::list_directory(folder->fd.get());
  if (!entries) return err(io_error(entries.error()));
  bool launcher_listed = false;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.name == folder->name) return false;
    if (entry.name == launcher_file) launcher_listed = true;
  }
  return launcher_listed;
}

// Reads the journal again after the launcher start; its absence means someone removed it.
Result<Journal, UpdaterError> reload_journal(const std::string& install_dir) {
  auto loaded = load_journal(install_dir, kUpdateLayout);
  if (!loaded) return err(std::move(loaded).error());
  if (!*loaded) return err(UpdaterError::recovery_required());
  return std::move(**loaded);
}

// Extracts the new files into "stage" (their fingerprints become the journal's new side in
// memory), backs up the current files and checks both sides.
Status<UpdaterError> fill_stage_and_backup(const std::string& install_dir, int archive_fd,
                                           Journal& journal) {
  const std::string stage = stage_dir_path(install_dir);
  auto made = ensure_state_directory(stage);
  if (!made) return made;
  auto extracted = extract_update_archive(archive_fd, stage, kUpdateLayout);
  if (!extracted) return extracted;

  for (JournalFile& file : journal.files) {
    auto fp = fingerprint_file(join_path(stage, file.name));
    if (!fp) return err(std::move(fp).error());
    file.new_side = std::move(*fp);
  }

  const std::string backup = backup_dir_path(install_dir);
  made = ensure_state_directory(backup);
  if (!made) return made;
  for (const JournalFile& file : journal.files) {
    pass_checkpoint(no_checkpoint, nullptr, "backup:before:" + file.name);
    const std::string target = join_path(backup, file.name);
    if (file.old_side) {
      auto copied = durable_copy(join_path(install_dir, file.name), target);
      if (!copied) return err(UpdaterError::backup(copied.error()));
    }
    auto checked = check_fingerprint(target, file.old_side);
    if (!checked) return checked;
    pass_checkpoint(no_checkpoint, nullptr, "backup:after:" + file.name);
  }
  hold_point("stage-and-backup-filled");

  auto verified = verify_managed_files(install_dir, journal.files, Side::Old);
  if (!verified) return verified;
  return verify_managed_files(stage, journal.files, Side::New);
}

// While the journal says preparing, the install files are untouched and settling needs neither
// "stage" nor "backup": after a failure both are removed before the settlement, so that a full
// disk has room again for the journal and the error file. A failed removal leaves the failure as
// it is.
Status<UpdaterError> prepare_stage_and_backup(const std::string& install_dir, int archive_fd,
                                              Journal& journal) {
  auto filled = fill_stage_and_backup(install_dir, archive_fd, journal);
  if (!filled) {
    (void)remove_tree(stage_dir_path(install_dir));
    (void)remove_tree(backup_dir_path(install_dir));
  }
  return filled;
}

Status<UpdaterError> update_steps(const UpdaterArgs& args, UpdateLock& lock) {
  auto resolved = resolve_install_dir(args.install_dir);
  if (!resolved) return err(std::move(resolved).error());
  const std::string& install_dir = *resolved;

  auto waited = wait_for_process_end(args.parent_pid);
  if (!waited) return err(UpdaterError::wait_for_launcher(waited.error()));

  auto locked = lock_install_dir(install_dir);
  if (!locked) return err(std::move(locked).error());
  lock = std::move(*locked);

  auto expected = sha256::from_hex(args.sha256);
  if (!expected) return err(UpdaterError::invalid_sha256());

  auto archive_fd = open_update_archive(args.archive);
  if (!archive_fd) return err(std::move(archive_fd).error());
  hold_point("archive-opened");
  // The private copy lies beside the archive, in the launcher's update working folder: nothing
  // in the install folder but the lock is touched before the digest has been checked.
  auto work_dir = open_parent_folder(args.archive);
  if (!work_dir) return err(UpdaterError::archive_read(std::move(work_dir).error()));
  auto archive = copy_verified_archive(archive_fd->get(), work_dir->fd.get(), *expected);
  if (!archive) return err(std::move(archive).error());
  archive_fd->reset();
  hold_point("archive-verified");

  auto launcher_ok = check_launcher_path(install_dir, args.launcher);
  if (!launcher_ok) return launcher_ok;

  auto existing = load_journal(install_dir, kUpdateLayout);
  if (!existing) return err(std::move(existing).error());
  if (*existing) return err(UpdaterError::recovery_required());

  auto cleaned = clean_stale_update_state(install_dir);
  if (!cleaned) return cleaned;

  auto current = collect_current_fingerprints(install_dir, kUpdateLayout.managed_names);
  if (!current) return err(std::move(current).error());
  Journal journal;
  journal.schema = 1;
  journal.platform = std::string(kUpdateLayout.platform);
  journal.phase = UpdatePhase::Preparing;
  journal.files = std::move(*current);
  auto valid = validate_journal(journal, kUpdateLayout);
  if (!valid) return valid;

  auto made = ensure_state_directory(state_dir_path(install_dir));
  if (!made) return made;
  auto written = write_journal(install_dir, journal);
  if (!written) return written;

  auto prepared = prepare_stage_and_backup(install_dir, archive->get(), journal);
  if (!prepared) return prepared;
  archive->reset();

  journal.phase = UpdatePhase::Replacing;
  written = write_journal(install_dir, journal);
  if (!written) return written;

  auto forward = copy_managed_files(install_dir, journal.files, false, no_checkpoint, nullptr);
  if (!forward) {
    auto rolled_back = roll_back_update(install_dir, journal);
    if (!rolled_back) return rolled_back;
    return forward;
  }

  journal.phase = UpdatePhase::RestartPending;
  written = write_journal(install_dir, journal);
  if (!written) return written;

  auto started = start_launcher(install_dir);
  if (!started) {
    auto reloaded = reload_journal(install_dir);
    if (!reloaded) return err(std::move(reloaded).error());
    Journal& again = *reloaded;
    auto backup_ok = verify_managed_files(backup_dir_path(install_dir), again.files, Side::Old);
    if (!backup_ok) return backup_ok;
    again.phase = UpdatePhase::RollingBack;
    again.notice = RecoveryNotice::RestoredOld;
    written = write_journal(install_dir, again);
    if (!written) return written;
    auto restored = copy_managed_files(install_dir, again.files, true, no_checkpoint, nullptr);
    if (!restored) return restored;
    again.phase = UpdatePhase::RolledBack;
    written = write_journal(install_dir, again);
    if (!written) return written;
    return err(UpdaterError::restart(started.error()));
  }

  hold_point("acknowledgement");
  auto reloaded = reload_journal(install_dir);
  if (!reloaded) return err(std::move(reloaded).error());
  reloaded->phase = UpdatePhase::Restarted;
  auto acknowledged = write_journal(install_dir, *reloaded);
  if (!acknowledged) print_line(kAcknowledgementPrefix, acknowledged.error().text());
  return ok_unit;
}

}  // namespace

Status<UpdaterError> check_launcher_path(const std::string& install_dir,
                                         const std::string& launcher) {
  const std::string expected = launcher_executable(install_dir);
  auto kind = require_regular_file(expected);
  if (!kind) return err(UpdaterError::install_directory(kind.error()));
  auto canonical = canonical_path(launcher);
  if (!canonical) return err(UpdaterError::install_directory(canonical.error()));
  if (path_components(*canonical) == path_components(expected)) return ok_unit;
  auto other_case = names_launcher_in_other_case(install_dir, *canonical);
  if (!other_case) return err(UpdaterError::install_directory(other_case.error()));
  if (!*other_case) {
    return err(UpdaterError::launcher_path(std::string(kUpdateLayout.launcher_file)));
  }
  return ok_unit;
}

Status<UpdaterError> run_update(const UpdaterArgs& args) {
  UpdateLock lock;
  return update_steps(args, lock);
}

Status<UpdaterError> run_recovery(const UpdaterArgs& args) {
  UpdateLock lock;
  auto install_dir = settle_journal(args, true, lock);
  if (!install_dir) return err(std::move(install_dir).error());
  auto started = start_launcher(*install_dir);
  if (!started) return err(UpdaterError::restart(started.error()));
  return ok_unit;
}

int updater_main(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "--recover") {
    auto parsed = parse_recover_args(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!parsed) {
      print_line(kRecoveryPrefix, parsed.error().text());
      return 1;
    }
    auto recovered = run_recovery(*parsed);
    if (!recovered) {
      print_line(kRecoveryPrefix, recovered.error().text());
      return 1;
    }
    return 0;
  }

  auto parsed = parse_updater_args(args);
  if (!parsed) {
    print_line(kUpdatePrefix, parsed.error().text());
    return 2;
  }
  auto updated = run_update(*parsed);  // the lock is released when this returns
  if (updated) return 0;
  const std::string failure = updated.error().text();
  print_line(kUpdatePrefix, failure);
  auto settled = fail_update_and_restart(*parsed, failure);
  if (!settled) print_line(kRecoveryPrefix, settled.error().text());
  return 1;
}

}  // namespace qelvo::updater
