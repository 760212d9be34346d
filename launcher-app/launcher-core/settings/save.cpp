// The crash-safe save of settings.json: the text goes to the fixed temporary sibling, is synced and
// renamed over the file, so settings.json is only ever replaced as a whole. The temporary file and
// the folder are opened relative to a descriptor of the folder and never through a link, so a link
// planted at the temporary name cannot redirect the write.
#include <fcntl.h>

#include <filesystem>
#include <system_error>

#include "launcher-core/settings/settings.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::settings {

namespace {

using Kind = SettingsError::Kind;

SettingsError redirected() { return SettingsError::of(Kind::PathRedirected); }
SettingsError io(platform::OsError e) { return SettingsError::io_error(std::move(e)); }

// Errors of an open that refuses links and folders: the object at the name is not a plain file.
bool is_redirection(int code) { return code == ELOOP || code == EISDIR || code == ENOTDIR; }

}  // namespace

Status<SettingsError> save_settings(const std::string& path, const LauncherConfig& config) {
  if (auto valid = validate_launcher_config(config); !valid) return valid;

  // The folder and the file name.
  const std::filesystem::path target(path);
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return err(redirected());
  std::string folder = target.parent_path().string();
  if (folder.empty()) folder = ".";

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return err(io(platform::OsError::of(ec.value())));

  // The folder itself, not followed: a link there is a redirection.
  auto folder_status = platform::own_status(folder);
  if (!folder_status) return err(io(folder_status.error()));
  if (!folder_status->is_directory()) return err(redirected());
  auto dir = platform::open_subdirectory_at(AT_FDCWD, folder);
  if (!dir) {
    if (is_redirection(dir.error().code)) return err(redirected());
    return err(io(dir.error()));
  }

  // Whatever sits at the temporary name: a folder, link (dangling or not) or any other non-file is
  // refused; an old regular file is removed, to be created afresh.
  auto existing = platform::own_status_at(dir->get(), kSettingsTemporaryName);
  if (existing) {
    if (!existing->is_regular()) return err(redirected());
    if (auto gone = platform::unlink_at(dir->get(), kSettingsTemporaryName);
        !gone && !gone.error().is_not_found()) {
      return err(io(gone.error()));
    }
  } else if (!existing.error().is_not_found()) {
    return err(io(existing.error()));
  }

  auto text = serialize_launcher_config(config);
  if (!text) return err(std::move(text).error());
  text->push_back('\n');

  // O_EXCL with O_NOFOLLOW: a new regular file, never a link's target.
  auto file = platform::open_at(dir->get(), kSettingsTemporaryName,
                                O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0666);
  if (!file) {
    if (is_redirection(file.error().code) || file.error().code == EEXIST) {
      return err(redirected());
    }
    return err(io(file.error()));
  }
  if (auto s = platform::write_all(file->get(), text->data(), text->size()); !s) {
    return err(io(s.error()));
  }
  if (auto s = platform::sync_file(file->get()); !s) return err(io(s.error()));
  if (auto s = platform::rename_replacing(dir->get(), kSettingsTemporaryName, dir->get(), name);
      !s) {
    return err(io(s.error()));
  }
  return ok_unit;
}

}  // namespace qelvo::settings
