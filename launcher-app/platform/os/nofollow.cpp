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
  DirStream d(::fdopendir(fd));
  if (!d) {
    OsError e = OsError::last();
    ::close(fd);
    return err(e);
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d.get());
    if (!ent) {
      if (errno != 0) return err(OsError::last());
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
  return out;
}

namespace {

// One folder of the removal below the starting folder: its name in its parent, its identity and
// that of its parent, and the sub-folders still to be removed from it.
struct RemovalLevel {
  std::string name;
  FileId id;
  FileId parent_id;
  std::vector<std::string> pending;
};

// Removes the non-folder entries of `dir` and answers the names of its sub-folders.
Result<std::vector<std::string>, OsError> remove_files_of(int dir) {
  auto entries = list_directory(dir);
  if (!entries) return err(entries.error());
  std::vector<std::string> folders;
  for (const DirEntry& entry : *entries) {
    if (entry.kind == FileKind::Directory) {
      folders.push_back(entry.name);
      continue;
    }
    auto removed = unlink_at(dir, entry.name);
    if (!removed && removed.error().code != ENOENT) return err(removed.error());
  }
  return folders;
}

Result<FileId, OsError> identity_of(int fd) {
  auto st = status_of(fd);
  if (!st) return err(st.error());
  return st->id;
}

// The folder above `dir`, which must be the one the walk came down from.
Result<UniqueFd, OsError> climb_to_parent(int dir, const FileId& expected) {
  auto parent = open_at(dir, "..", O_RDONLY | O_DIRECTORY);
  if (!parent) return err(parent.error());
  auto id = identity_of(parent->get());
  if (!id) return err(id.error());
  if (!(*id == expected)) {
    return err(OsError::custom("a folder was moved while it was being removed", ESTALE));
  }
  return std::move(*parent);
}

}  // namespace

Status<OsError> remove_directory_contents(int dirfd) {
  auto top = reopen_directory(dirfd);
  if (!top) return err(top.error());
  auto top_id = identity_of(top->get());
  if (!top_id) return err(top_id.error());
  auto top_folders = remove_files_of(top->get());
  if (!top_folders) return err(top_folders.error());

  // Walks down one sub-folder at a time and back up through "..", so the number of open
  // descriptors stays the same however deep the tree is; each step up is checked to arrive at
  // the folder the walk came down from.
  UniqueFd current = std::move(*top);
  FileId current_id = *top_id;
  std::vector<std::string> top_pending = std::move(*top_folders);
  std::vector<RemovalLevel> levels;
  for (;;) {
    std::vector<std::string>& pending = levels.empty() ? top_pending : levels.back().pending;
    if (!pending.empty()) {
      std::string name = std::move(pending.back());
      pending.pop_back();
      auto child = open_at(current.get(), name, O_RDONLY | O_DIRECTORY);
      if (!child) {
        if (child.error().code == ENOENT) continue;  // removed meanwhile
        return err(child.error());
      }
      auto child_id = identity_of(child->get());
      if (!child_id) return err(child_id.error());
      auto folders = remove_files_of(child->get());
      if (!folders) return err(folders.error());
      levels.push_back(RemovalLevel{std::move(name), *child_id, current_id, std::move(*folders)});
      current = std::move(*child);
      current_id = *child_id;
      continue;
    }
    if (levels.empty()) return ok_unit;
    RemovalLevel done = std::move(levels.back());
    levels.pop_back();
    auto parent = climb_to_parent(current.get(), done.parent_id);
    if (!parent) return err(parent.error());
    current = std::move(*parent);
    current_id = done.parent_id;
    auto named = own_status_at(current.get(), done.name);
    if (!named) {
      if (named.error().code == ENOENT) continue;
      return err(named.error());
    }
    if (!(named->id == done.id)) {
      return err(OsError::custom("a folder was moved while it was being removed", ESTALE));
    }
    auto removed = remove_directory_at(current.get(), done.name);
    if (!removed && removed.error().code != ENOENT) return removed;
  }
}

}  // namespace qelvo::platform
