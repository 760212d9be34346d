#include "platform/os/file_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace qelvo::platform {
namespace {

FileStatus from_stat(const struct stat& st) {
  FileStatus s;
  if (S_ISREG(st.st_mode)) {
    s.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    s.kind = FileKind::Symlink;
  } else {
    s.kind = FileKind::Other;
  }
  s.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modified_seconds = st.st_mtim.tv_sec;
  s.modified_nanoseconds = st.st_mtim.tv_nsec;
  s.changed_seconds = st.st_ctim.tv_sec;
  s.changed_nanoseconds = st.st_ctim.tv_nsec;
  s.link_count = static_cast<std::uint64_t>(st.st_nlink);
  s.mode = st.st_mode;
  return s;
}

}  // namespace

Result<FileStatus, OsError> status_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return err(OsError::last());
  return from_stat(st);
}

Result<FileStatus, OsError> own_status(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return err(OsError::last());
  return from_stat(st);
}

Result<FileStatus, OsError> own_status_at(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err(OsError::last());
  return from_stat(st);
}

}  // namespace qelvo::platform
