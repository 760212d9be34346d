// A tmpfs of a given size mounted over an existing folder for one test, and unmounted with it, for
// tests of the free-space rules. The suites that use it run in a mount namespace of their own, so
// the mount is seen by that test program only. Mounting needs root (or root of a user namespace):
// without it `mounted()` is false and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qelvo::testing {

class SmallVolume {
 public:
  SmallVolume(std::string at, std::uint64_t bytes) : at_(std::move(at)) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// The free bytes of the volume that holds `path` (an existing path).
inline std::uint64_t free_bytes(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) throw std::runtime_error("statvfs " + path);
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Takes exactly `bytes` of the volume at `path` with a new file of that size (fallocate).
inline void reserve_bytes(const std::string& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const int failed = bytes == 0 ? 0 : ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  ::close(fd);
  if (failed != 0) throw std::runtime_error("cannot reserve " + std::to_string(bytes) + " bytes");
}

}  // namespace qelvo::testing
