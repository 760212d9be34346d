#include "platform/base/utc_instant.hpp"

namespace qelvo {

UtcInstant utc_instant_of(std::chrono::system_clock::time_point time) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  // Divided as counts: the whole seconds of the clock's earliest time, taken back to nanoseconds,
  // are below what 64 bits hold.
  const std::int64_t count =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = count / kPerSecond, rest = count % kPerSecond;
  if (rest < 0) {
    seconds -= 1;
    rest += kPerSecond;
  }
  return UtcInstant{seconds, static_cast<std::uint32_t>(rest), false};
}

}  // namespace qelvo
