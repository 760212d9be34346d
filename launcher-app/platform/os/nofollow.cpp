#include "platform/os/nofollow.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/fault_injection.hpp"

namespace qelvo::platform {

std::vector<std::string> path_names(std::string_view absolute_path) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < absolute_path.size()) {
    std::size_t j = absolute_path.find('/', i);
    if (j == std::string_view::npos) j = absolute_path.size();
    if (j > i) names.emplace_back(absolute_path.substr(i, j - i));
    i = j + 1;
  }
  return names;
}

Result<UniqueFd, WalkError> open_directory_chain(std::string_view absolute_path,
                                                 bool create_missing) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    return err(WalkError{WalkError::Kind::Unsafe, std::string(absolute_path), {}});
  }
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err(WalkError{WalkError::Kind::Io, "/", OsError::last()});
  std::string walked;
  for (const std::string& name : path_names(absolute_path)) {
    walked += "/";
    walked += name;
    if (name == "." || name == "..") {
      return err(WalkError{WalkError::Kind::Unsafe, walked, {}});
    }
    int fd = ::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create_missing) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return err(WalkError{WalkError::Kind::Io, walked, OsError::last()});
      }
      fd = ::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return err(WalkError{WalkError::Kind::Io, walked, OsError::last()});
    UniqueFd next(fd);
    auto st = status_of(next.get());
    if (!st) return err(WalkError{WalkError::Kind::Io, walked, st.error()});
    if (!st->is_directory()) return err(WalkError{WalkError::Kind::Unsafe, walked, {}});
    dir = std::move(next);
  }
  return dir;
}

Result<UniqueFd, OsError> open_at(int dirfd, const std::string& name, int flags, mode_t mode) {
  if (int e = (flags & O_CREAT) ? fault_point() : 0) return err(OsError::of(e));
  int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return err(OsError::last());
  return UniqueFd(fd);
}

Result<UniqueFd, OsError> reopen_directory(int dir_path_fd) {
  int fd = ::openat(dir_path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(OsError::last());
  return UniqueFd(fd);
}

Result<UniqueFd, OsError> open_path_at(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(OsError::last());
  return UniqueFd(fd);
}

Result<UniqueFd, OsError> open_subdirectory_at(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(OsError::last());
  return UniqueFd(fd);
}

Status<OsError> make_directory_at(int dirfd, const std::string& name, mode_t mode) {
  if (int e = fault_point()) return err(OsError::of(e));
  if (::mkdirat(dirfd, name.c_str(), mode) != 0) return err(OsError::last());
  return ok_unit;
}

Status<OsError> unlink_at(int dirfd, const std::string& name) {
  if (int e = fault_point()) return err(OsError::of(e));
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return err(OsError::last());
  return ok_unit;
}

Status<OsError> remove_directory_at(int dirfd, const std::string& name) {
  if (int e = fault_point()) return err(OsError::of(e));
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return err(OsError::last());
  return ok_unit;
}

Result<std::vector<DirEntry>, OsError> list_directory(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(OsError::last());
  DIR* d = ::fdopendir(fd);
  if (!d) {
    OsError e = OsError::last();
    ::close(fd);
    return err(e);
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) {
        OsError e = OsError::last();
        ::closedir(d);
        return err(e);
      }
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, FileKind::Other};
    switch (ent->d_type) {
      case DT_REG:
        entry.kind = FileKind::Regular;
        break;
      case DT_DIR:
        entry.kind = FileKind::Directory;
        break;
      case DT_LNK:
        entry.kind = FileKind::Symlink;
        break;
      case DT_UNKNOWN: {
        auto st = own_status_at(dirfd, name);
        if (!st) {
          if (st.error().code == ENOENT) continue;  // removed meanwhile
          ::closedir(d);
          return err(st.error());
        }
        entry.kind = st->kind;
        break;
      }
      default:
        break;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

namespace {

constexpr int kMaxRemovalDepth = 64;

Status<OsError> remove_contents_below(int dirfd, int depth) {
  if (depth > kMaxRemovalDepth) return err(OsError::of(ELOOP));
  auto entries = list_directory(dirfd);
  if (!entries) return err(entries.error());
  for (const DirEntry& entry : *entries) {
    Status<OsError> removed = ok_unit;
    if (entry.kind == FileKind::Directory) {
      auto child = open_at(dirfd, entry.name, O_RDONLY | O_DIRECTORY);
      if (!child) return err(child.error());
      if (auto emptied = remove_contents_below(child->get(), depth + 1); !emptied) return emptied;
      removed = remove_directory_at(dirfd, entry.name);
    } else {
      removed = unlink_at(dirfd, entry.name);
    }
    if (!removed && removed.error().code != ENOENT) return removed;
  }
  return ok_unit;
}

}  // namespace

Status<OsError> remove_directory_contents(int dirfd) { return remove_contents_below(dirfd, 0); }

}  // namespace qelvo::platform
