#include "launcher-updater/lib/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "launcher-updater/lib/test_hooks.hpp"

namespace qelvo::updater {

IoError io_error(const platform::OsError& error) {
  if (!error.message.empty()) return io_message(error.message);
  return os_error(error.code);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {

Result<bool, IoError> require_kind(const std::string& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return err(os_error(errno));
  }
  if (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) return true;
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

Status<IoError> sync_directory(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return err(os_error(errno));
  if (::fsync(dir.get()) != 0) return err(os_error(errno));
  return ok_unit;
}

Status<IoError> replace_file(const std::string& from, const std::string& to) {
  auto from_kind = require_regular_file(from);
  if (!from_kind) return err(from_kind.error());
  auto to_kind = require_regular_file(to);
  if (!to_kind) return err(to_kind.error());
  crash_point("rename:" + to);
  auto renamed = with_sharing_retry([&]() -> Status<IoError> {
    if (::rename(from.c_str(), to.c_str()) != 0) return err(os_error(errno));
    return ok_unit;
  });
  if (!renamed) return renamed;
  return sync_directory(parent_path(to));
}

Status<IoError> create_directories(const std::string& path) {
  auto kind = require_directory(path);
  if (kind.ok() && *kind) return ok_unit;
  if (!kind.ok() && kind.error().os_code != ENOTDIR) return err(kind.error());
  std::string parent = parent_path(path);
  if (parent != path && parent != "/" && parent != ".") {
    auto made = create_directories(parent);
    if (!made) return made;
  }
  crash_point("mkdir:" + path);
  if (::mkdir(path.c_str(), 0755) != 0) {
    int code = errno;
    if (code == EEXIST) {
      auto again = require_directory(path);
      if (again.ok() && *again) return ok_unit;
      if (!again.ok()) return err(again.error());
    }
    return err(os_error(code));
  }
  return sync_directory(parent);
}

Status<IoError> remove_file(const std::string& path) {
  crash_point("unlink:" + path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(os_error(errno));
  return sync_directory(parent_path(path));
}

namespace {

// Empties the directory open as `dir_fd`; entries are examined without following links.
Status<IoError> remove_contents(int dir_fd, int depth) {
  if (depth > 64) return err(os_error(ELOOP));
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return err(os_error(errno));
  ::fcntl(listing_fd, F_SETFD, FD_CLOEXEC);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    int code = errno;
    ::close(listing_fd);
    return err(os_error(code));
  }
  Status<IoError> result = ok_unit;
  while (result.ok()) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = err(os_error(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) result = err(os_error(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(
          ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) {
        result = err(os_error(errno));
        break;
      }
      result = remove_contents(child.get(), depth + 1);
      if (result.ok() && ::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        result = err(os_error(errno));
    } else if (::unlinkat(dir_fd, entry->d_name, 0) != 0 && errno != ENOENT) {
      result = err(os_error(errno));
    }
  }
  ::closedir(listing);
  return result;
}

}  // namespace

Status<IoError> remove_tree(const std::string& path) {
  crash_point("remove-tree:" + path);
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return ok_unit;
    return err(os_error(errno));
  }
  auto emptied = remove_contents(dir.get(), 0);
  if (!emptied) return emptied;
  dir.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return err(os_error(errno));
  return sync_directory(parent_path(path));
}

Result<std::string, IoError> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return err(os_error(errno));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

Result<UniqueFd, IoError> open_regular_for_reading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return err(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_error(errno));
  if (!S_ISREG(st.st_mode)) return err(io_message("expected a regular update file"));
  return fd;
}

}  // namespace qelvo::updater
