#include "launcher-updater/program/settlement.hpp"

#include <fcntl.h>

#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/lib/install_dir.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "launcher-updater/lib/process.hpp"
#include "launcher-updater/lib/recovery.hpp"
#include "launcher-updater/lib/replacement.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::updater {

Status<IoError> write_error_file(const std::string& path, std::string_view text) {
  // A link in the file's place is never followed, and a FIFO or device neither blocks the open nor
  // receives the text: only a regular file with one name is truncated and written.
  auto fd = open_regular_for_writing(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return err(fd.error());
  auto written = platform::write_all(fd->get(), text.data(), text.size());
  if (!written) return err(io_error(written.error()));
  return ok_unit;
}

Result<std::string, UpdaterError> settle_journal(const UpdaterArgs& args, bool journal_required,
                                                 UpdateLock& lock) {
  auto waited = wait_for_process_end(args.parent_pid);
  if (!waited) return err(UpdaterError::wait_for_launcher(waited.error()));
  auto install_dir = resolve_install_dir(args.install_dir);
  if (!install_dir) return err(std::move(install_dir).error());
  auto locked = lock_install_dir(*install_dir);
  if (!locked) return err(std::move(locked).error());
  lock = std::move(*locked);

  auto journal = load_journal(*install_dir, kUpdateLayout);
  if (!journal) return err(std::move(journal).error());
  if (*journal) {
    auto recovered = recover_from_journal(*install_dir, **journal, no_checkpoint, nullptr);
    if (!recovered) return err(std::move(recovered).error());
  } else if (journal_required) {
    return err(UpdaterError::recovery_required());
  }
  return install_dir;
}

Status<UpdaterError> fail_update_and_restart(const UpdaterArgs& args, std::string_view failure) {
  UpdateLock lock;
  auto install_dir = settle_journal(args, false, lock);
  if (!install_dir) return err(std::move(install_dir).error());
  auto error_file = write_error_file(args.error_file, std::string(failure) + "\n");
  auto started = start_launcher(*install_dir);
  if (!started) return err(UpdaterError::restart(started.error()));
  if (!error_file) return err(UpdaterError::error_file(error_file.error()));
  return ok_unit;
}

}  // namespace qelvo::updater
