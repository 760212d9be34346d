/*
 * Turns an absolute path into an open folder in two stages: the existing part above the folder is
 * resolved through its links, then the resolved path plus the remaining names is walked without
 * following any, making what is missing.
 */
#include "launcher-core/locks/own_folder.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/os/file_status.hpp"
#include "platform/os/real_path.hpp"

namespace qelvo::locks {
namespace {

platform::WalkError io(std::string path, platform::OsError error) {
  return platform::WalkError{platform::WalkError::Kind::Io, std::move(path), std::move(error)};
}

std::string joined(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + names[i];
  return out.empty() ? std::string("/") : out;
}

}  // namespace

Result<OwnFolder, platform::WalkError> open_own_folder(const std::string& absolute_path) {
  const std::vector<std::string> names = platform::path_names(absolute_path);
  if (absolute_path.empty() || absolute_path.front() != '/' || names.empty()) {
    return err(platform::WalkError{platform::WalkError::Kind::Unsafe, absolute_path, {}});
  }
  for (const std::string& name : names) {
    if (name == "." || name == "..") {
      return err(platform::WalkError{platform::WalkError::Kind::Unsafe, absolute_path, {}});
    }
  }
  // The deepest existing folder above the launcher's folder, resolved; the names below it are
  // walked without following a link.
  std::size_t existing = names.size() - 1;
  std::string resolved;
  // The last name is never resolved, only walked. For /home/ann/run/app with /home linked to
  // /var/home and run missing, the counts tried are 3 (ENOENT), then 2, which resolves to
  // /var/home/ann; the walk becomes /var/home/ann/run/app.
  for (;; --existing) {
    const std::string above = joined(names, existing);
    auto real = platform::real_path(above);
    if (real) {
      auto status = platform::own_status(*real);
      if (!status) return err(io(above, status.error()));
      if (!status->is_directory()) return err(io(above, platform::OsError::of(ENOTDIR)));
      resolved = std::move(*real);
      break;
    }
    // Only a missing folder moves the search up; stopping at 0, the root, also keeps the unsigned
    // count from wrapping.
    if (real.error().code != ENOENT || existing == 0) return err(io(above, real.error()));
  }
  // The names below bring their own "/", so a root kept here would give "//app".
  std::string walk = resolved == "/" ? std::string() : resolved;
  for (std::size_t i = existing; i < names.size(); ++i) walk += "/" + names[i];
  auto fd = platform::open_directory_chain(walk, true);
  if (!fd) return err(std::move(fd).error());
  return OwnFolder{std::move(*fd), std::move(walk)};
}

}  // namespace qelvo::locks
