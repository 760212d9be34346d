// An owned file descriptor and the read/write loops that retry interrupted calls.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::platform {

// Owns one descriptor and closes it when destroyed. Moved, never copied.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A directory stream (fdopendir), closed with closedir when the handle goes.
struct DirStreamClose {
  void operator()(DIR* d) const noexcept {
    if (d != nullptr) ::closedir(d);
  }
};
using DirStream = std::unique_ptr<DIR, DirStreamClose>;

// Writes every byte (short writes continued, EINTR retried).
Status<OsError> write_all(int fd, const void* data, std::size_t size);
// One read of at most `size` bytes, EINTR retried; 0 at end of file.
Result<std::size_t, OsError> read_some(int fd, void* data, std::size_t size);
// Reads until `size` bytes arrived or end of file; the count read.
Result<std::size_t, OsError> read_full(int fd, void* data, std::size_t size);
// Like read_full at an offset (pread), without moving the file position.
Result<std::size_t, OsError> pread_full(int fd, void* data, std::size_t size, std::uint64_t offset);

}  // namespace qelvo::platform
