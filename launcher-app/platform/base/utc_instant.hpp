// A point on the UTC time line that holds every date and time an RFC 3339 text can write (years
// 0000 to 9999, with any offset, so from year -1 to year 10000 in UTC) without overflow, ordered
// exactly. Dates from outside are compared in this form; the system clock's time is brought into
// it, never the other way round.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace qelvo {

struct UtcInstant {
  // The part of a second that names a leap second: after every instant of the second before it and
  // before the next minute.
  static constexpr std::uint32_t kLeapSecond = 1'000'000'000;

  // Whole seconds from 1970-01-01T00:00:00Z, negative before it.
  std::int64_t seconds = 0;
  // Nanoseconds into that second, 0 to 999,999,999, or kLeapSecond.
  std::uint32_t nanoseconds = 0;
  // Set when the time was written with digits past the ninth decimal that are not all zero: the
  // instant then lies strictly between `nanoseconds` and the next nanosecond.
  bool past_nanosecond = false;

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// The system clock's time point as an instant; exact, as that clock counts whole nanoseconds.
UtcInstant utc_instant_of(std::chrono::system_clock::time_point time);

}  // namespace qelvo
