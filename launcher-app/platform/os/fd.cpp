#include "platform/os/fd.hpp"

#include <unistd.h>

#include "platform/os/fault_injection.hpp"

namespace qelvo::platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status<OsError> write_all(int fd, const void* data, std::size_t size) {
  if (int e = fault_point()) return err(OsError::of(e));
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(OsError::last());
    }
    if (n == 0) return err(OsError::of(EIO));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok_unit;
}

Result<std::size_t, OsError> read_some(int fd, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return err(OsError::last());
  }
}

Result<std::size_t, OsError> read_full(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    auto n = read_some(fd, p + got, size - got);
    if (!n) return err(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<std::size_t, OsError> pread_full(int fd, void* data, std::size_t size,
                                        std::uint64_t offset) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, p + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(OsError::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace qelvo::platform
