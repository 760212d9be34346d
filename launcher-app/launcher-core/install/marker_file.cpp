#include "launcher-core/install/marker_file.hpp"

#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/marker_temporaries.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::install {
namespace {

using files::ContentFileError;

ClientUpdateError storage_io(platform::OsError e) {
  return ClientUpdateError::storage(ContentFileError::io_error(std::move(e)));
}

Status<ClientUpdateError> sync_folder(const std::string& dir) {
  auto fd = files::open_directory_checked(dir);
  if (!fd) return err(ClientUpdateError::storage(fd.error()));
  if (auto s = platform::sync_directory(fd->get()); !s) return err(storage_io(s.error()));
  return ok_unit;
}

}  // namespace

std::string install_marker_path(const std::string& root) {
  return files::join_path(root, std::string(kInstallMarkerName));
}

Result<bool, ClientUpdateError> install_marker_present(const std::string& root) {
  auto len = files::regular_file_len(install_marker_path(root));
  if (!len) return err(ClientUpdateError::storage(len.error()));
  return len->has_value();
}

Result<std::string, ClientUpdateError> write_install_marker(
    const content_v2::VerifiedRelease& release, const std::string& root) {
  const std::string path = install_marker_path(root);
  auto present = install_marker_present(root);
  if (!present) return err(std::move(present).error());
  if (present.value()) return err(ClientUpdateError::unfinished_update_exists(path));
  if (auto running = locks::find_running_client(); !running) {
    return err(ClientUpdateError::running_client(running.error()));
  }
  auto marker = build_install_marker(release, root);
  if (!marker) return err(std::move(marker.error()));
  auto bytes = serialize_install_marker(marker.value());
  if (!bytes) return err(std::move(bytes.error()));
  if (auto written = files::write_new_file_atomically(path, bytes.value()); !written) {
    return err(ClientUpdateError::storage(written.error()));
  }
  auto back = files::read_bounded_file(path, kInstallMarkerLimit);
  if (!back) return err(ClientUpdateError::storage(back.error()));
  if (!back->has_value() || **back != bytes.value()) {
    return err(ClientUpdateError::marker_invalid("install marker changed while it was written"));
  }
  return std::move(bytes.value());
}

Status<ClientUpdateError> remove_install_marker(const std::string& marker_path,
                                                const std::string& expected) {
  auto content = files::read_bounded_file(marker_path, kInstallMarkerLimit);
  if (!content) return err(ClientUpdateError::storage(content.error()));
  if (!content->has_value() || **content != expected) {
    return err(ClientUpdateError::marker_invalid("refusing to remove a changed install marker"));
  }
  auto absolute = files::absolute_lexical_path(marker_path);
  if (!absolute) return err(ClientUpdateError::storage(absolute.error()));
  auto split = files::split_parent(absolute.value());
  if (!split) return err(ClientUpdateError::storage(ContentFileError::unsafe_path(marker_path)));
  for (const char* sub : {"", "bin32", "game/db"}) {
    const std::string dir = *sub ? files::join_path(split->parent, sub) : split->parent;
    if (auto synced = sync_folder(dir); !synced) return synced;
  }
  auto dir = files::open_directory_checked(split->parent);
  if (!dir) return err(ClientUpdateError::storage(dir.error()));
  auto own = platform::own_status_at(dir->get(), split->name);
  if (!own) {
    if (own.error().is_not_found()) {
      clear_marker_temporaries(split->parent);
      return ok_unit;
    }
    return err(storage_io(own.error()));
  }
  if (!own->is_regular()) {
    return err(ClientUpdateError::storage(ContentFileError::unsafe_path(absolute.value())));
  }
  if (auto removed = platform::unlink_at(dir->get(), split->name); !removed) {
    if (!removed.error().is_not_found()) return err(storage_io(removed.error()));
  } else if (auto s = platform::sync_directory(dir->get()); !s) {
    return err(storage_io(s.error()));
  }
  clear_marker_temporaries(split->parent);
  return ok_unit;
}

Status<UnfinishedInstall> ensure_no_install_marker(const std::string& root) {
  const std::string path = install_marker_path(root);
  auto own = platform::own_status(path);
  if (own) return err(UnfinishedInstall{UnfinishedInstall::Kind::RecoveryRequired, path, {}});
  if (own.error().is_not_found()) return ok_unit;
  return err(UnfinishedInstall{UnfinishedInstall::Kind::ClientUpdate, path,
                               ClientUpdateError::io(own.error())});
}

}  // namespace qelvo::install
