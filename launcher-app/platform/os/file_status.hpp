// What the file system reports about one file object, taken without following a final symbolic
// link: its kind, its identity (device and inode), size, times and link count.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::platform {

// A symbolic link counts as a redirection; "Other" is a FIFO, socket or device, which is never
// accepted where a file or a folder is expected.
enum class FileKind { Regular, Directory, Symlink, Other };

// The identity of one file object: st_dev and st_ino.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct FileStatus {
  FileKind kind = FileKind::Other;
  FileId id;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;  // status change time (ctime)
  std::int64_t changed_nanoseconds = 0;
  std::uint64_t link_count = 0;
  std::uint32_t mode = 0;  // st_mode

  bool is_regular() const { return kind == FileKind::Regular; }
  bool is_directory() const { return kind == FileKind::Directory; }
};

// fstat of an open descriptor (O_PATH descriptors included).
Result<FileStatus, OsError> status_of(int fd);
// lstat: the path's own status; a final symbolic link is reported as Symlink, not followed.
Result<FileStatus, OsError> own_status(const std::string& path);
// fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW).
Result<FileStatus, OsError> own_status_at(int dirfd, const std::string& name);

}  // namespace qelvo::platform
