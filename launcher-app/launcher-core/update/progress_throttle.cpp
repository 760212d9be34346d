#include "launcher-core/update/progress_throttle.hpp"

namespace qelvo::update {

void ProgressThrottle::send(std::uint64_t count, std::chrono::steady_clock::time_point now) {
  last_sent_ = count;
  last_time_ = now;
  if (sink_) sink_(count);
}

void ProgressThrottle::report(std::uint64_t count) {
  const bool restarted = count < count_;
  count_ = count;
  if (last_sent_ && *last_sent_ == count_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!last_sent_ || restarted || count_ >= end_ || now - last_time_ >= interval_) {
    send(count_, now);
  }
}

void ProgressThrottle::flush() {
  if (!last_sent_ || *last_sent_ != count_) send(count_, std::chrono::steady_clock::now());
}

}  // namespace qelvo::update
