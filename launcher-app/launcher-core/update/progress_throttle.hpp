// Coalesces byte-count progress so the page sees a steady rate instead of one event per network
// read: a count is passed on when it is the first, when it reaches the end, or when at least the
// interval has passed since the last one passed on. A count below the highest seen is a download
// that started again lower (from byte 0 after the partial file was dropped): it is passed on at
// once, and the counting goes on from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace qelvo::update {

inline constexpr std::chrono::milliseconds kProgressInterval{100};

class ProgressThrottle {
 public:
  using Sink = std::function<void(std::uint64_t)>;
  ProgressThrottle(Sink sink, std::uint64_t end,
                   std::chrono::milliseconds interval = kProgressInterval)
      : sink_(std::move(sink)), end_(end), interval_(interval) {}

  void report(std::uint64_t count);
  // Passes on the latest count when it has not been passed on yet.
  void flush();

 private:
  void send(std::uint64_t count, std::chrono::steady_clock::time_point now);
  Sink sink_;
  std::uint64_t end_;
  std::chrono::milliseconds interval_;
  std::uint64_t count_ = 0;  // the latest count reported
  std::optional<std::uint64_t> last_sent_;
  std::chrono::steady_clock::time_point last_time_{};
};

}  // namespace qelvo::update
