/*
 * Does the updater's file work and reports platform failures as I/O errors. The operations that
 * rename, create or remove an entry first open its parent folder, then act on the last name
 * relative to that descriptor, so the folder is looked up once. Creating and removing end with a
 * flush of that folder, while a replacement leaves the flush to the rename. Kind checks come
 * before a replacement or a directory creation, and named crash points precede the changes.
 */
#include "launcher-updater/lib/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "launcher-updater/lib/test_hooks.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/in_place_write.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/real_path.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::updater {

// A message takes precedence and drops the code to 0, so later tests for ENOENT, ENOTDIR or a
// sharing conflict do not match such an error.
IoError io_error(const platform::OsError& error) {
  if (!error.message.empty()) return io_message(error.message);
  return os_error(error.code);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty folder gives the bare name rather than "/name", which would point at the root.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

namespace {

// The last name of a path (trailing separators ignored).
std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "a/b/" gives "b", a path without a slash gives itself, and "/" gives an empty name.
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be opened
// as a folder path.
std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {

// Has three outcomes: true for an entry of the wanted kind, false for a missing one, and an error
// for another kind or a failed lookup. Callers must therefore test the value as well as the
// success.
Result<bool, IoError> require_kind(const std::string& path, bool directory) {
  auto st = platform::own_status(path);
  if (!st) {
    if (st.error().code == ENOENT) return false;
    return err(io_error(st.error()));
  }
  if (directory ? st->is_directory() : st->is_regular()) return true;
  return err(
      io_message(directory ? "expected an update directory" : "expected a regular update file"));
}

}  // namespace

Result<bool, IoError> require_directory(const std::string& path) {
  return require_kind(path, true);
}

Result<bool, IoError> require_regular_file(const std::string& path) {
  return require_kind(path, false);
}

void retry_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

Status<IoError> sync_directory(int dir_fd) {
  auto synced = platform::sync_directory(dir_fd);
  if (!synced) return err(io_error(synced.error()));
  return ok_unit;
}

Result<ParentFolder, IoError> open_parent_folder(const std::string& path) {
  auto dir = platform::open_at(AT_FDCWD, parent_path(path), O_PATH | O_DIRECTORY);
  if (!dir) return err(io_error(dir.error()));
  return ParentFolder{std::move(*dir), base_name(path)};
}

// Opens the folder for reading, since a descriptor opened with O_PATH cannot be flushed with
// fsync.
Status<IoError> sync_directory(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return err(os_error(errno));
  auto synced = platform::sync_file(dir.get());
  if (!synced) return err(io_error(synced.error()));
  return ok_unit;
}

// Only errors stop the two checks; a missing file passes both. A missing target is the normal case
// of a first placement, and a missing source is left for the rename to report.
Status<IoError> replace_file(const std::string& from, const std::string& to) {
  auto from_kind = require_regular_file(from);
  if (!from_kind) return err(from_kind.error());
  auto to_kind = require_regular_file(to);
  if (!to_kind) return err(to_kind.error());
  auto from_dir = open_parent_folder(from);
  if (!from_dir) return err(from_dir.error());
  auto to_dir = open_parent_folder(to);
  if (!to_dir) return err(to_dir.error());
  crash_point("rename:" + to);
  // The rename flushes the target folder (and the source folder when it is another one).
  return with_sharing_retry([&]() -> Status<IoError> {
    // This may run more than once, so the folders are opened outside it and each attempt uses the
    // same descriptors.
    auto renamed = platform::rename_replacing(from_dir->fd.get(), from_dir->name, to_dir->fd.get(),
                                              to_dir->name);
    if (!renamed) return err(io_error(renamed.error()));
    return ok_unit;
  });
}

// Works upwards to the first existing folder, then creates downwards. With only "/a" present,
// "/a/b/c" makes "b" and flushes "/a", then makes "c" and flushes "/a/b".
Status<IoError> create_directories(const std::string& path) {
  auto kind = require_directory(path);
  if (kind.ok() && *kind) return ok_unit;
  // ENOTDIR means an ancestor is not a directory. Going on lets the recursion reach that ancestor
  // and report it as the wrong kind.
  if (!kind.ok() && kind.error().os_code != ENOTDIR) return err(kind.error());
  std::string parent = parent_path(path);
  if (parent != path && parent != "/" && parent != ".") {
    auto made = create_directories(parent);
    if (!made) return made;
  }
  crash_point("mkdir:" + path);
  auto folder = open_parent_folder(path);
  if (!folder) return err(folder.error());
  if (auto made = platform::make_directory_at(folder->fd.get(), folder->name, 0755); !made) {
    const int code = made.error().code;
    // Something else may have created the entry since the check above. A directory counts as
    // success; if the entry has vanished again, the EEXIST error is returned.
    if (code == EEXIST) {
      auto again = require_directory(path);
      if (again.ok() && *again) return ok_unit;
      if (!again.ok()) return err(again.error());
    }
    return err(io_error(made.error()));
  }
  return sync_directory(folder->fd.get());
}

Status<IoError> remove_file(const std::string& path) {
  crash_point("unlink:" + path);
  auto folder = open_parent_folder(path);
  if (!folder) return err(folder.error());
  // A file already gone is success and still leads to the flush, so a removal made earlier but not
  // yet flushed is covered. A missing parent folder, however, is an error here.
  if (auto removed = platform::unlink_at(folder->fd.get(), folder->name);
      !removed && removed.error().code != ENOENT) {
    return err(io_error(removed.error()));
  }
  return sync_directory(folder->fd.get());
}

// A missing parent or a missing tree counts as done, so the call can be repeated after an
// interruption.
Status<IoError> remove_tree(const std::string& path) {
  crash_point("remove-tree:" + path);
  auto folder = open_parent_folder(path);
  if (!folder) {
    if (folder.error().os_code == ENOENT) return ok_unit;
    return err(folder.error());
  }
  auto dir = platform::open_at(folder->fd.get(), folder->name, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (dir.error().code == ENOENT) return ok_unit;
    return err(io_error(dir.error()));
  }
  // The contents go first because a directory can be removed only when empty; an entry added in
  // between makes the removal below fail.
  auto emptied = platform::remove_directory_contents(dir->get());
  if (!emptied) return err(io_error(emptied.error()));
  dir->reset();
  if (auto removed = platform::remove_directory_at(folder->fd.get(), folder->name);
      !removed && removed.error().code != ENOENT) {
    return err(io_error(removed.error()));
  }
  return sync_directory(folder->fd.get());
}

Result<std::string, IoError> canonical_path(const std::string& path) {
  auto resolved = platform::real_path(path);
  if (!resolved) return err(io_error(resolved.error()));
  return std::move(*resolved);
}

Result<UniqueFd, IoError> open_regular_for_reading(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang. The kind is then read from
  // the open descriptor, so it describes the very file that is returned.
  auto fd = platform::open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return err(io_error(fd.error()));
  auto st = platform::status_of(fd->get());
  if (!st) return err(io_error(st.error()));
  if (!st->is_regular()) return err(io_message("expected a regular update file"));
  return std::move(*fd);
}

Result<UniqueFd, IoError> open_regular_for_writing(int dirfd, const std::string& name, int flags,
                                                   mode_t mode) {
  auto fd = platform::open_for_writing_in_place(dirfd, name, flags, mode);
  if (!fd) {
    // This refusal gets the same message as the reading side, while other failures keep their own
    // code or text.
    if (fd.error().kind == platform::InPlaceError::Kind::Unsafe) {
      return err(io_message("expected a regular update file"));
    }
    return err(io_error(fd.error().error));
  }
  return std::move(*fd);
}

}  // namespace qelvo::updater
