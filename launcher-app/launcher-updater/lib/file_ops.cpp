#include "launcher-updater/lib/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "launcher-updater/lib/test_hooks.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/real_path.hpp"
#include "platform/os/replace.hpp"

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

Status<IoError> sync_directory(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return err(os_error(errno));
  auto synced = platform::sync_file(dir.get());
  if (!synced) return err(io_error(synced.error()));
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

Status<IoError> remove_tree(const std::string& path) {
  crash_point("remove-tree:" + path);
  auto dir = platform::open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (dir.error().code == ENOENT) return ok_unit;
    return err(io_error(dir.error()));
  }
  auto emptied = platform::remove_directory_contents(dir->get());
  if (!emptied) return err(io_error(emptied.error()));
  dir->reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return err(os_error(errno));
  return sync_directory(parent_path(path));
}

Result<std::string, IoError> canonical_path(const std::string& path) {
  auto resolved = platform::real_path(path);
  if (!resolved) return err(io_error(resolved.error()));
  return std::move(*resolved);
}

Result<UniqueFd, IoError> open_regular_for_reading(const std::string& path) {
  auto fd = platform::open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return err(io_error(fd.error()));
  auto st = platform::status_of(fd->get());
  if (!st) return err(io_error(st.error()));
  if (!st->is_regular()) return err(io_message("expected a regular update file"));
  return std::move(*fd);
}

}  // namespace qelvo::updater
