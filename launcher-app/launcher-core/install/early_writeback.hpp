// Starts the disk writes of a file that is written front to back while it is being written
// (sync_file_range without waiting), so that its final flush has little left to wait for and the
// dirty pages of a large stage do not pile up. The flush itself (fsync) stays the caller's, and it
// is the flush that reports a write error; the early start only changes when the writes begin.
#pragma once

#include <cstdint>

namespace qelvo::install {

class EarlyWriteback {
 public:
  static constexpr std::uint64_t kWindow = 8u << 20;

  explicit EarlyWriteback(int fd) : fd_(fd) {}
  // Records `n` more bytes written at the end; starts the writes of each full window.
  void wrote(std::uint64_t n);

 private:
  int fd_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;
};

}  // namespace qelvo::install
