#include "platform/os/disk_space.hpp"

#include <sys/statvfs.h>

namespace qelvo::platform {

Result<std::uint64_t, OsError> available_bytes(const std::string& path) {
  std::string probe = path.empty() ? std::string(".") : path;
  for (;;) {
    struct statvfs vfs;
    if (::statvfs(probe.c_str(), &vfs) == 0) {
      return bytes_of_blocks(vfs.f_bavail, vfs.f_frsize);
    }
    if (errno != ENOENT && errno != ENOTDIR) return err(OsError::last());
    // Go up one name: strip trailing slashes, then the last component.
    while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
    std::size_t slash = probe.rfind('/');
    if (slash == std::string::npos) {
      if (probe == ".") return err(OsError::last());
      probe = ".";
    } else if (slash == 0) {
      if (probe == "/") return err(OsError::of(ENOENT));
      probe = "/";
    } else {
      probe.resize(slash);
    }
  }
}

std::uint64_t bytes_of_blocks(std::uint64_t blocks, std::uint64_t block_size) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(blocks, block_size, &bytes)) return UINT64_MAX;
  return bytes;
}

}  // namespace qelvo::platform
