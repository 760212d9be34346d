#include "launcher-core/selfupdate/work_dir_cleanup.hpp"

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/selfupdate/context.hpp"
#include "launcher-core/selfupdate/manifest.hpp"
#include "launcher-core/selfupdate/work_files.hpp"
#include "launcher-updater/lib/archive_copy_name.hpp"
#include "platform/base/utf8.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::selfupdate {
namespace {

using updater::UpdaterError;

bool digits_and_dashes(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Err<UpdaterError> state_access(const files::ContentFileError& e) {
  return err(UpdaterError::state_access(updater::io_error(os_error_of(e))));
}

// The working folder as a descriptor; none when it does not exist.
Result<std::optional<platform::UniqueFd>, UpdaterError> open_work_dir(const std::string& work_dir) {
  auto absolute = files::absolute_lexical_path(work_dir);
  if (!absolute) return state_access(absolute.error());
  auto dir = files::open_directory_checked(*absolute);
  if (dir) return std::optional<platform::UniqueFd>(std::move(*dir));
  const files::ContentFileError& e = dir.error();
  if (e.is_not_found()) return std::optional<platform::UniqueFd>();
  if (e.kind == files::ContentFileError::Kind::UnsafePath && e.path == *absolute) {
    return err(UpdaterError::state_access(updater::io_message("expected an update directory")));
  }
  return state_access(e);
}

// Deletes one matching entry if it is still there; anything but a regular file is refused.
Status<updater::IoError> remove_entry(int dir, const std::string& name) {
  auto st = platform::own_status_at(dir, name);
  if (!st) {
    if (st.error().code == ENOENT) return ok_unit;
    return err(updater::io_error(st.error()));
  }
  if (!st->is_regular()) return err(updater::io_message("expected a regular update file"));
  if (auto removed = platform::unlink_at(dir, name); !removed) {
    if (removed.error().code == ENOENT) return ok_unit;
    return err(updater::io_error(removed.error()));
  }
  return ok_unit;
}

}  // namespace

bool is_updater_copy_name(std::string_view name) {
  constexpr std::string_view kPrefix = "qelvo-launcher-updater-";
  if (!name.starts_with(kPrefix)) return false;
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.ends_with(".exe")) rest.remove_suffix(4);
  if (rest.starts_with("recovery-")) rest.remove_prefix(9);
  return digits_and_dashes(rest);
}

bool is_downloaded_archive_name(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits >= name.size() || name[digits] != '-') return false;
  std::string_view rest = name.substr(digits + 1);
  if (rest.ends_with(".part")) rest.remove_suffix(5);
  return rest == kWindowsArchiveName || rest == kLinuxArchiveName;
}

Status<UpdaterError> clean_launcher_update_directory(const std::string& work_dir,
                                                     const updater::RetryPolicy& retry) {
  auto dir = open_work_dir(work_dir);
  if (!dir) return err(std::move(dir).error());
  if (!*dir) return ok_unit;
  auto entries = platform::list_directory((*dir)->get());
  if (!entries) return err(UpdaterError::state_access(updater::io_error(entries.error())));
  bool removed_any = false;
  for (const platform::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!utf8::is_valid(name)) continue;
    if (!is_updater_copy_name(name) && !is_downloaded_archive_name(name) &&
        !updater::is_archive_copy_name(name) && name != kErrorReportName) {
      continue;
    }
    auto removed =
        updater::with_sharing_retry([&] { return remove_entry((*dir)->get(), name); }, retry);
    if (!removed) return err(UpdaterError::state_access(removed.error()));
    removed_any = true;
  }
  if (removed_any) {
    if (auto synced = platform::sync_directory((*dir)->get()); !synced) {
      return err(UpdaterError::state_access(updater::io_error(synced.error())));
    }
  }
  return ok_unit;
}

}  // namespace qelvo::selfupdate
