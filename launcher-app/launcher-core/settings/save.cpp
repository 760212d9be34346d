// The crash-safe save of settings.json: the text goes to the fixed temporary sibling, is synced and
// renamed over the file, so settings.json is only ever replaced as a whole. The temporary file and
// the folder are opened relative to a descriptor of the folder and never through a link, so a link
// planted at the temporary name cannot redirect the write. Saves of one data folder never overlap
// (each runs under the state mutex of the one launcher that holds its instance.lock), so a file at
// the fixed name is never another save's work in progress: it is a leftover and goes.
#include <fcntl.h>

#include <filesystem>
#include <system_error>

#include "launcher-core/files/leftover_temporaries.hpp"
#include "launcher-core/locks/own_folder.hpp"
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
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(target, ec).parent_path();
  if (ec) return err(io(platform::OsError::of(ec.value())));

  // The launcher's own folder, opened (and made when missing) without following a link: a link
  // there, or on the way the launcher made to it, is a redirection.
  auto own = locks::open_own_folder(folder.lexically_normal().string());
  if (!own) {
    if (own.error().kind == platform::WalkError::Kind::Unsafe) return err(redirected());
    return err(io(own.error().error));
  }
  const int dir = own->fd.get();

  // Whatever sits at the temporary name: a folder, link (dangling or not) or any other non-file is
  // refused; an old regular file is removed, to be created afresh.
  auto existing = platform::own_status_at(dir, kSettingsTemporaryName);
  if (existing) {
    if (!existing->is_regular()) return err(redirected());
    if (auto gone = platform::unlink_at(dir, kSettingsTemporaryName);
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
  auto file = platform::open_at(dir, kSettingsTemporaryName,
                                O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0666);
  if (!file) {
    if (is_redirection(file.error().code) || file.error().code == EEXIST) {
      return err(redirected());
    }
    return err(io(file.error()));
  }
  auto saved = [&]() -> Status<SettingsError> {
    if (auto s = platform::write_all(file->get(), text->data(), text->size()); !s) {
      return err(io(s.error()));
    }
    if (auto s = platform::sync_file(file->get()); !s) return err(io(s.error()));
    if (auto s = platform::rename_replacing(dir, kSettingsTemporaryName, dir, name); !s) {
      return err(io(s.error()));
    }
    return ok_unit;
  }();
  // A failed save leaves no temporary of its own (a full disk would otherwise keep a torn one).
  if (!saved) files::discard_failed_temporary(dir, kSettingsTemporaryName);
  return saved;
}

}  // namespace qelvo::settings
