// Moves a file that is written front to back onto the disk while it is being written, so that its
// final flush has little left to wait for and the dirty pages of a large stage do not pile up:
//  - the writes of each full window of kWindow bytes are started at once (sync_file_range without
//    waiting);
//  - every kFlushWindow bytes, what was written so far is flushed (fdatasync) on a thread of its
//    own, so the device's write cache is emptied beside the writing instead of all at the end.
// The final flush (fsync) stays the caller's. A file description reports a write error to one
// flush only, so a background flush that failed keeps its error, and the caller takes it from
// finish() before its own flush. No thread is started for a file shorter than one flush window.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::install {

class EarlyWriteback {
 public:
  static constexpr std::uint64_t kWindow = 8u << 20;
  static constexpr std::uint64_t kFlushWindow = 64u << 20;

  explicit EarlyWriteback(int fd, std::uint64_t flush_window = kFlushWindow)
      : fd_(fd), flush_window_(flush_window) {}
  ~EarlyWriteback();
  EarlyWriteback(const EarlyWriteback&) = delete;
  EarlyWriteback& operator=(const EarlyWriteback&) = delete;

  // Records `n` more bytes written at the end; starts the writes of each full window and wakes the
  // background flush once a flush window is due.
  void wrote(std::uint64_t n);
  // Waits for a background flush under way and ends the background flushing; the first failure of
  // a background flush, if any. Later calls of wrote() only start writes.
  Status<platform::OsError> finish();

 private:
  void flush_loop();

  int fd_;
  std::uint64_t flush_window_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;
  std::uint64_t flush_due_at_ = 0;  // written_ when the last background flush was asked for

  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool flush_asked_ = false;                      // guarded by mutex_
  bool stop_ = false;                             // guarded by mutex_
  std::optional<platform::OsError> flush_error_;  // guarded by mutex_
  std::thread flusher_;                           // made under mutex_
};

}  // namespace qelvo::install
