#include "launcher-updater/lib/replacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "launcher-updater/lib/test_hooks.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/flock.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::updater {

namespace {

constexpr std::size_t kCopyChunk = 131072;

}  // namespace

void no_checkpoint(void*, std::string_view) {}

void pass_checkpoint(CheckpointHook hook, void* context, std::string_view checkpoint) {
  crash_point(checkpoint);
  if (hook != nullptr) hook(context, checkpoint);
}

UpdateLock& UpdateLock::operator=(UpdateLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void UpdateLock::release() {
  if (fd_.valid()) {
    platform::unlock_file(fd_.get());
    fd_.reset();
  }
}

Result<UpdateLock, UpdaterError> lock_install_dir(const std::string& install_dir,
                                                  const RetryPolicy& retry) {
  const std::string path = join_path(install_dir, kLockFileName);
  auto kind = require_regular_file(path);
  if (!kind) return err(UpdaterError::state_access(kind.error()));
  auto fd = platform::open_at(AT_FDCWD, path, O_RDWR | O_CREAT, 0644);
  if (!fd) return err(UpdaterError::state_access(io_error(fd.error())));
  auto locked = with_sharing_retry(
      [&]() -> Status<IoError> {
        auto attempt = platform::try_lock_exclusive(fd->get());
        if (!attempt) return err(io_error(attempt.error()));
        if (*attempt == platform::LockAttempt::Busy) return err(os_error(EWOULDBLOCK));
        return ok_unit;
      },
      retry);
  if (!locked) return err(UpdaterError::state_access(locked.error()));
  return UpdateLock(std::move(*fd));
}

Result<std::optional<Fingerprint>, UpdaterError> fingerprint_file(const std::string& path) {
  auto kind = require_regular_file(path);
  if (!kind) return err(UpdaterError::state_access(kind.error()));
  if (!*kind) return std::optional<Fingerprint>();
  auto fd = open_regular_for_reading(path);
  if (!fd) return err(UpdaterError::state_access(fd.error()));
  auto st = platform::status_of(fd->get());
  if (!st) return err(UpdaterError::state_access(io_error(st.error())));
  auto hashed = sha256::hash_descriptor(fd->get());
  if (!hashed) return err(UpdaterError::state_access(io_error(hashed.error())));
  return std::optional<Fingerprint>(Fingerprint{st->size, sha256::to_hex(hashed->digest)});
}

Status<UpdaterError> check_fingerprint(const std::string& path,
                                       const std::optional<Fingerprint>& expected) {
  auto actual = fingerprint_file(path);
  if (!actual) return err(std::move(actual).error());
  if (*actual != expected) return err(UpdaterError::file_changed(path));
  return ok_unit;
}

const std::optional<Fingerprint>& side_of(const JournalFile& file, Side side) {
  return side == Side::Old ? file.old_side : file.new_side;
}

Status<UpdaterError> verify_managed_files(const std::string& dir,
                                          std::span<const JournalFile> files, Side side) {
  auto kind = require_directory(dir);
  if (!kind) return err(UpdaterError::state_access(kind.error()));
  if (!*kind) return err(UpdaterError::file_changed(dir));
  for (const JournalFile& file : files) {
    auto checked = check_fingerprint(join_path(dir, file.name), side_of(file, side));
    if (!checked) return checked;
  }
  return ok_unit;
}

Result<std::vector<JournalFile>, UpdaterError> collect_current_fingerprints(
    const std::string& dir, std::span<const std::string_view> names) {
  std::vector<JournalFile> files;
  for (std::string_view name : names) {
    auto fp = fingerprint_file(join_path(dir, name));
    if (!fp) return err(std::move(fp).error());
    files.push_back(JournalFile{std::string(name), std::move(*fp), std::nullopt});
  }
  return files;
}

Status<UpdaterError> ensure_state_directory(const std::string& path) {
  auto made = create_directories(path);
  if (!made) return err(UpdaterError::state_access(made.error()));
  return ok_unit;
}

Status<IoError> durable_copy(const std::string& source, const std::string& target) {
  auto source_kind = require_regular_file(source);
  if (!source_kind) return err(source_kind.error());
  auto target_kind = require_regular_file(target);
  if (!target_kind) return err(target_kind.error());
  auto in = open_regular_for_reading(source);
  if (!in) return err(in.error());
  auto st = platform::status_of(in->get());
  if (!st) return err(io_error(st.error()));

  crash_point("copy:" + target);
  auto folder = open_parent_folder(target);
  if (!folder) return err(folder.error());
  // Only a regular file with one name is truncated: a FIFO swapped in after the check above cannot
  // stall the copy, and a hard link there cannot carry the program (and its mode) into another file.
  auto out =
      open_regular_for_writing(folder->fd.get(), folder->name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!out) return err(out.error());
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    auto got = platform::read_some(in->get(), buffer.data(), buffer.size());
    if (!got) return err(io_error(got.error()));
    if (*got == 0) break;
    auto written = platform::write_all(out->get(), buffer.data(), *got);
    if (!written) return err(io_error(written.error()));
  }
  // The permission bits travel with the file, so an executable stays executable.
  if (::fchmod(out->get(), st->mode & 07777) != 0) return err(os_error(errno));
  auto synced = platform::sync_file(out->get());
  if (!synced) return err(io_error(synced.error()));
  out->reset();
  return sync_directory(folder->fd.get());
}

Status<UpdaterError> copy_managed_files(const std::string& install_dir,
                                        std::span<const JournalFile> files, bool from_backup,
                                        CheckpointHook hook, void* context) {
  const std::string source_dir =
      from_backup ? backup_dir_path(install_dir) : stage_dir_path(install_dir);
  const Side side = from_backup ? Side::Old : Side::New;
  auto source_ok = verify_managed_files(source_dir, files, side);
  if (!source_ok) return source_ok;

  const std::string temp = join_path(install_dir, kCopyTempName);
  for (const JournalFile& file : files) {
    const std::string target = join_path(install_dir, file.name);
    pass_checkpoint(hook, context, "replace:before:" + file.name);
    const std::optional<Fingerprint>& expected = side_of(file, side);
    if (expected) {
      auto copied = durable_copy(join_path(source_dir, file.name), temp);
      if (!copied) return err(UpdaterError::state_access(copied.error()));
      auto temp_ok = check_fingerprint(temp, expected);
      if (!temp_ok) return temp_ok;
      pass_checkpoint(hook, context, "replace:copied:" + file.name);
      auto replaced = replace_file(temp, target);
      if (!replaced) return err(UpdaterError::replace(target, replaced.error()));
    } else {
      auto kind = require_regular_file(target);
      if (!kind) return err(UpdaterError::restore_backup(kind.error()));
      if (*kind) {
        auto removed = remove_file(target);
        if (!removed) return err(UpdaterError::restore_backup(removed.error()));
      }
    }
    pass_checkpoint(hook, context, "replace:after:" + file.name);
  }
  return verify_managed_files(install_dir, files, side);
}

}  // namespace qelvo::updater
