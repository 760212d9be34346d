#include "launcher-core/update/progress_throttle.hpp"

#include <algorithm>

namespace qelvo::update {

void ProgressThrottle::send(std::uint64_t count, std::chrono::steady_clock::time_point now) {
  last_sent_ = count;
  last_time_ = now;
  if (sink_) sink_(count);
}

void ProgressThrottle::report(std::uint64_t count) {
  highest_ = std::max(highest_, count);
  if (last_sent_ && *last_sent_ == highest_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!last_sent_ || highest_ >= end_ || now - last_time_ >= interval_) send(highest_, now);
}

void ProgressThrottle::flush() {
  if (!last_sent_ || *last_sent_ != highest_) send(highest_, std::chrono::steady_clock::now());
}

}  // namespace qelvo::update
