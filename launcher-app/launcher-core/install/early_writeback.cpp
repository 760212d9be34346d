#include "launcher-core/install/early_writeback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/thread_start.hpp"

namespace qelvo::install {

EarlyWriteback::~EarlyWriteback() { (void)finish(); }

void EarlyWriteback::wrote(std::uint64_t n) {
  written_ += n;
  if (written_ - started_ >= kWindow) {
    // A failure here is seen again by the flushes that follow.
    (void)::sync_file_range(fd_, static_cast<off64_t>(started_),
                            static_cast<off64_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
  if (written_ - flush_due_at_ < flush_window_) return;
  flush_due_at_ = written_;
  {
    // The thread is made under the lock, so finish() either sees it or stops its making.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ || flush_error_) return;
    flush_asked_ = true;
    if (!flusher_.joinable()) {
      // A flushing thread that fails unexpectedly (recorded as a panic) fails the file's flush.
      flusher_ = platform::start_thread(
          [this] { flush_loop(); },
          [this](const std::string& description) {
            std::lock_guard<std::mutex> failed(mutex_);
            if (!flush_error_) {
              flush_error_ = platform::OsError::custom("background flush failed: " + description);
            }
          });
      return;
    }
  }
  wakeup_.notify_one();
}

void EarlyWriteback::flush_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wakeup_.wait(lock, [this] { return stop_ || flush_asked_; });
    if (!flush_asked_) return;  // stopping with nothing asked for
    // Windows completed while this flush runs are served by the next single flush.
    flush_asked_ = false;
    lock.unlock();
    int failure = 0;
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) {
        failure = errno;
        break;
      }
    }
    lock.lock();
    if (failure != 0) {
      flush_error_ = platform::OsError::of(failure);
      return;
    }
  }
}

Status<platform::OsError> EarlyWriteback::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wakeup_.notify_one();
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (flush_error_) return err(*flush_error_);
  return ok_unit;
}

}  // namespace qelvo::install
