/*
 * Renames files between folders given by descriptor and then syncs the folders, so that the new
 * name survives a crash. rename_no_replace leaves the move to move_without_replacing, which steps
 * down from renameat2 to a hard link to a look and a plain rename, and only on errors that mean
 * the better way is not supported. A sync that fails comes after the move, so an error does not
 * prove that the file is still under its old name. A nonzero fault_point is returned as an errno;
 * a rename_replacing across two folders asks it up to three times, once itself and once in each
 * sync_file.
 */
#include "platform/os/replace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/fault_injection.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/replace_test_hooks.hpp"

namespace qelvo::platform {
namespace {

// Two descriptors can be open on one folder, so device and inode decide. When fstat fails the
// answer is "different", which costs only an extra sync.
bool same_directory(int a, int b) {
  if (a == b) return true;
  struct stat sa, sb;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A look at `to` without following a link, then a rename that would replace: the way of a file
// system without RENAME_NOREPLACE and without hard links. The caller's lock covers the gap.
Result<PublishOutcome, OsError> rename_to_free_name(int from_dir, const std::string& from,
                                                    int to_dir, const std::string& to) {
  auto there = own_status_at(to_dir, to);
  if (there) return PublishOutcome::NameTaken;
  // Only ENOENT shows that the name is free; after another error the rename could replace a file
  // that was not seen.
  if (there.error().code != ENOENT) return err(there.error());
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return err(OsError::last());
  return PublishOutcome::Published;
}

// The move of rename_no_replace, before the folders are synced.
Result<PublishOutcome, OsError> move_without_replacing(int from_dir, const std::string& from,
                                                       int to_dir, const std::string& to) {
  const std::optional<int> fallback = replace_test_hooks::link_fallback();
  if (!fallback && ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) {
    return PublishOutcome::Published;
  }
  // With a forced fallback renameat2 was not called and errno means nothing, so EINVAL stands in
  // and leads on to the hard link.
  const int e = fallback ? EINVAL : errno;
  if (e == EEXIST) return PublishOutcome::NameTaken;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return err(OsError::of(e));
  // The file system cannot rename without replacing: a hard link never replaces either. A failed
  // unlink leaves the file under both names; the caller's next run removes the source name.
  if (auto linked = link_at(from_dir, from, to_dir, to); !linked) {
    if (linked.error().code == EEXIST) return PublishOutcome::NameTaken;
    if (!means_no_hard_links(linked.error())) return err(linked.error());
    return rename_to_free_name(from_dir, from, to_dir, to);
  }
  // The forced failure comes after the link was made, so the file is left under both names as
  // after a real failed unlink; a value of 0 goes on to the real unlink.
  if (fallback && *fallback != 0) return err(OsError::of(*fallback));
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) return err(OsError::last());
  return PublishOutcome::Published;
}

}  // namespace

Status<OsError> sync_file(int fd) {
  if (int e = fault_point()) return err(OsError::of(e));
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return err(OsError::last());
  }
  return ok_unit;
}

Status<OsError> sync_directory(int dirfd) {
  // An O_PATH descriptor cannot be fsynced itself, so the folder is opened again for reading
  // through it.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(OsError::last());
  UniqueFd dir(fd);
  return sync_file(dir.get());
}

Status<OsError> rename_replacing(int from_dir, const std::string& from, int to_dir,
                                 const std::string& to) {
  if (int e = fault_point()) return err(OsError::of(e));
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return err(OsError::last());
  // The target folder goes first, so the new name is on disk before the removal of the old one is
  // forced out.
  if (auto s = sync_directory(to_dir); !s) return s;
  if (!same_directory(from_dir, to_dir)) {
    if (auto s = sync_directory(from_dir); !s) return s;
  }
  return ok_unit;
}

Status<OsError> link_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (replace_test_hooks::hard_links_missing()) return err(OsError::of(EPERM));
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return err(OsError::last());
  return ok_unit;
}

bool means_no_hard_links(const OsError& error) {
  return error.code == EPERM || error.code == EOPNOTSUPP || error.code == ENOSYS;
}

Result<PublishOutcome, OsError> rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                                  const std::string& to) {
  if (int e = fault_point()) return err(OsError::of(e));
  auto moved = move_without_replacing(from_dir, from, to_dir, to);
  // A taken name changed neither folder, so there is nothing to sync.
  if (!moved || *moved == PublishOutcome::NameTaken) return moved;
  if (auto s = sync_directory(to_dir); !s) return err(s.error());
  if (!same_directory(from_dir, to_dir)) {
    if (auto s = sync_directory(from_dir); !s) return err(s.error());
  }
  return PublishOutcome::Published;
}

}  // namespace qelvo::platform
