#include "launcher-core/install/marker_temporaries.hpp"

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::install {
namespace {

ClientUpdateError storage_io(platform::OsError e) {
  return ClientUpdateError::storage(files::ContentFileError::io_error(std::move(e)));
}

// One or more decimal digits, all of `text`.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_marker_temporary_name(std::string_view name) {
  std::string prefix = ".";
  prefix += kInstallMarkerName;
  prefix += ".qelvo-new-";
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  return all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

Status<ClientUpdateError> remove_marker_temporaries(const std::string& root) {
  auto dir = files::open_directory_checked(root);
  if (!dir) return err(ClientUpdateError::storage(dir.error()));
  auto entries = platform::list_directory(dir->get());
  if (!entries) return err(storage_io(entries.error()));
  bool removed_any = false;
  for (const platform::DirEntry& entry : entries.value()) {
    if (!is_marker_temporary_name(entry.name)) continue;
    auto own = platform::own_status_at(dir->get(), entry.name);
    if (!own) {
      if (own.error().is_not_found()) continue;
      return err(storage_io(own.error()));
    }
    if (!own->is_regular()) continue;
    if (auto gone = platform::unlink_at(dir->get(), entry.name); !gone) {
      if (gone.error().is_not_found()) continue;
      return err(storage_io(gone.error()));
    }
    removed_any = true;
  }
  if (removed_any) {
    if (auto s = platform::sync_directory(dir->get()); !s) return err(storage_io(s.error()));
  }
  return ok_unit;
}

}  // namespace qelvo::install
