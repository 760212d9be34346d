#include "launcher-updater/lib/install_dir.hpp"

#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "launcher-updater/lib/process.hpp"

namespace qelvo::updater {

Result<std::string, UpdaterError> resolve_install_dir(const std::string& path) {
  auto canonical = canonical_path(path);
  if (!canonical) return err(UpdaterError::install_directory(canonical.error()));
  auto kind = require_directory(*canonical);
  if (!kind) return err(UpdaterError::install_directory(kind.error()));
  if (!*kind) return err(UpdaterError::install_directory(io_not_found()));
  return std::move(*canonical);
}

std::string launcher_executable(const std::string& canonical_install_dir) {
  return join_path(canonical_install_dir, kUpdateLayout.launcher_file);
}

Status<IoError> start_launcher(const std::string& canonical_install_dir) {
  return start_detached(launcher_executable(canonical_install_dir), {}, canonical_install_dir);
}

}  // namespace qelvo::updater
