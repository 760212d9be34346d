#include "launcher-core/client_locks/stage_files.hpp"

#include <fcntl.h>

#include <cerrno>

#include "launcher-core/files/replace.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/flock.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::client_locks {
namespace {

struct Located {
  std::string absolute;
  files::ParentAndName split;
};

Result<Located, ContentFileError> locate(const std::string& path) {
  auto absolute = files::absolute_lexical_path(path);
  if (!absolute) return err(std::move(absolute.error()));
  auto split = files::split_parent(absolute.value());
  if (!split) return err(ContentFileError::unsafe_path(path));
  return Located{absolute.value(), *split};
}

// The parent folder, walked without following links.
Result<platform::UniqueFd, ContentFileError> open_parent(const Located& at) {
  auto dir = platform::open_directory_chain(at.split.parent);
  if (!dir) {
    if (dir.error().kind == platform::WalkError::Kind::Unsafe) {
      return err(ContentFileError::unsafe_path(dir.error().path));
    }
    return err(ContentFileError::io_error(dir.error().error));
  }
  return std::move(dir.value());
}

Result<std::uint64_t, ContentFileError> link_count_of(int fd) {
  auto st = platform::status_of(fd);
  if (!st) return err(ContentFileError::io_error(st.error()));
  return st->link_count;
}

}  // namespace

Result<locks::LockFileGuard, ContentFileError> lock_file_exclusive(const std::string& lock_path) {
  auto at = locate(lock_path);
  if (!at) return err(std::move(at.error()));
  if (auto made = files::ensure_directory_chain(at->split.parent); !made) {
    return err(std::move(made.error()));
  }
  auto dir = open_parent(at.value());
  if (!dir) return err(std::move(dir.error()));
  const std::string& name = at->split.name;
  constexpr int kOpen = O_RDWR | O_NONBLOCK;
  Result<platform::UniqueFd, platform::OsError> opened = err(platform::OsError{});
  auto len = files::regular_file_len(at->absolute);
  if (!len) return err(std::move(len.error()));
  if (len->has_value()) {
    opened = platform::open_at(dir->get(), name, kOpen);
  } else {
    opened = platform::open_at(dir->get(), name, kOpen | O_CREAT | O_EXCL, 0644);
    if (!opened && opened.error().code == EEXIST) {
      auto again = files::regular_file_len(at->absolute);
      if (!again) return err(std::move(again.error()));
      if (!again->has_value()) return err(ContentFileError::unsafe_path(at->absolute));
      opened = platform::open_at(dir->get(), name, kOpen);
    }
  }
  if (!opened) {
    if (opened.error().code == ELOOP) return err(ContentFileError::unsafe_path(at->absolute));
    return err(ContentFileError::io_error(opened.error()));
  }
  platform::UniqueFd fd = std::move(opened.value());
  auto st = platform::status_of(fd.get());
  if (!st) return err(ContentFileError::io_error(st.error()));
  if (!st->is_regular()) return err(ContentFileError::unsafe_path(at->absolute));
  if (st->link_count != 1) return err(ContentFileError::changed_while_read(at->absolute));
  if (auto locked = platform::lock_exclusive(fd.get()); !locked) {
    return err(ContentFileError::io_error(locked.error()));
  }
  locks::LockFileGuard guard(std::move(fd));
  auto links = link_count_of(guard.fd());
  if (!links) return err(std::move(links.error()));
  if (links.value() != 1) return err(ContentFileError::changed_while_read(at->absolute));
  auto own = platform::own_status_at(dir->get(), name);
  if (!own) return err(ContentFileError::io_error(own.error()));
  if (own->is_directory() || own->kind == platform::FileKind::Symlink || own->id != st->id) {
    return err(ContentFileError::changed_while_read(at->absolute));
  }
  return guard;
}

Result<platform::UniqueFd, platform::OsError> create_stage_file(const std::string& path) {
  auto at = locate(path);
  if (!at) return err(platform::OsError::custom(at.error().text()));
  auto dir = platform::open_directory_chain(at->split.parent);
  if (!dir) {
    return err(dir.error().kind == platform::WalkError::Kind::Unsafe
                   ? platform::OsError::custom("unsafe stage folder: " + dir.error().path, ELOOP)
                   : dir.error().error);
  }
  return platform::open_at(dir->get(), at->split.name, O_RDWR | O_CREAT | O_EXCL, 0644);
}

Result<platform::UniqueFd, ContentFileError> publish_stage(platform::UniqueFd stage,
                                                           const std::string& stage_path,
                                                           const std::string& final_path) {
  return publish_held_stage(stage, stage_path, final_path);
}

Result<platform::UniqueFd, ContentFileError> publish_held_stage(platform::UniqueFd& stage,
                                                                const std::string& stage_path,
                                                                const std::string& final_path) {
  auto stage_id = files::handle_volume_file_id(stage.get());
  if (!stage_id) return err(std::move(stage_id.error()));
  auto from = files::verbatim_path(stage_path);
  if (!from) return err(std::move(from.error()));
  auto to = files::verbatim_path(final_path);
  if (!to) return err(std::move(to.error()));
  if (auto moved = files::publish_without_replace(from.value(), to.value()); !moved) {
    if (moved.error().kind == ContentFileError::Kind::RefusesToReplace) {
      return err(ContentFileError::refuses_to_replace(final_path));
    }
    return err(std::move(moved.error()));
  }
  // The stage stays open until the final name has been compared with it: a driver that numbers
  // its files anew once nothing holds them open (exFAT through FUSE) could otherwise give the
  // published file another number in between.
  auto published = files::open_regular_file(to.value());
  if (!published) return err(std::move(published.error()));
  auto published_id = files::handle_volume_file_id(published->fd.get());
  if (!published_id) return err(std::move(published_id.error()));
  if (!(published_id.value() == stage_id.value())) {
    return err(ContentFileError::changed_while_read(final_path));
  }
  stage.reset();
  auto locked = platform::lock_for_reading(std::move(published->fd));
  if (!locked) return err(ContentFileError::io_error(locked.error()));
  return std::move(locked.value());
}

bool stage_never_published(const std::string& stage_path, const std::string& final_path,
                           const VolumeFileId& stage) {
  auto output = locate(final_path);
  if (!output) return false;
  auto output_dir = open_parent(output.value());
  if (!output_dir) return false;
  auto there = platform::own_status_at(output_dir->get(), output->split.name);
  if (there || there.error().code != ENOENT) return false;
  auto at = locate(stage_path);
  if (!at) return false;
  auto dir = open_parent(at.value());
  if (!dir) return false;
  auto own = platform::own_status_at(dir->get(), at->split.name);
  return own && own->is_regular() && own->id.device == stage.volume && own->id.inode == stage.file;
}

Status<ContentFileError> remove_stage_if_same(const std::string& path, const VolumeFileId& id) {
  auto at = locate(path);
  if (!at) return err(std::move(at.error()));
  auto dir = open_parent(at.value());
  if (!dir) {
    if (dir.error().is_not_found()) return ok_unit;  // nothing there: nothing to remove
    return err(std::move(dir.error()));
  }
  auto own = platform::own_status_at(dir->get(), at->split.name);
  if (!own) {
    if (own.error().is_not_found()) return ok_unit;
    return err(ContentFileError::io_error(own.error()));
  }
  if (own->is_directory() || own->kind == platform::FileKind::Symlink) {
    return err(ContentFileError::changed_while_read(path));
  }
  if (own->id.device != id.volume || own->id.inode != id.file) {
    return err(ContentFileError::changed_while_read(path));
  }
  if (auto removed = platform::unlink_at(dir->get(), at->split.name); !removed) {
    return err(ContentFileError::io_error(removed.error()));
  }
  return ok_unit;
}

Status<ContentFileError> remove_stage_by_handle(int fd, const std::string& path) {
  auto id = files::handle_volume_file_id(fd);
  if (!id) return err(std::move(id.error()));
  return remove_stage_if_same(path, id.value());
}

}  // namespace qelvo::client_locks
