#include "platform/base/rfc3339.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qelvo {
namespace {

// Reads `n` decimal digits at `pos`; none when the text is shorter or another character is met.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos > s.size() || n > s.size() - pos) return std::nullopt;
  int value = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[pos + k];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is_time_separator(char c) { return c == 'T' || c == 't' || c == ' '; }

struct Fraction {
  std::uint32_t nanoseconds = 0;
  bool past_nanosecond = false;
};

// Reads ".d+" at `pos` when there is one, advancing `pos`; none for a "." without digits.
std::optional<Fraction> read_fraction(std::string_view s, std::size_t& pos) {
  Fraction f;
  if (pos >= s.size() || s[pos] != '.') return f;
  const std::size_t start = ++pos;
  std::uint32_t scale = 100'000'000;
  for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
    const auto digit = static_cast<std::uint32_t>(s[pos] - '0');
    if (scale > 0) {
      f.nanoseconds += digit * scale;
      scale /= 10;
    } else if (digit != 0) {
      f.past_nanosecond = true;
    }
  }
  if (pos == start) return std::nullopt;
  return f;
}

// Reads "Z", "z" or "+hh:mm"/"-hh:mm" at `pos` as minutes east of UTC, advancing `pos`.
std::optional<int> read_offset(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  const char sign = s[pos];
  if (sign == 'Z' || sign == 'z') {
    ++pos;
    return 0;
  }
  if (sign != '+' && sign != '-') return std::nullopt;
  const auto hours = digits(s, pos + 1, 2);
  const auto minutes = digits(s, pos + 4, 2);
  if (!hours || !minutes || s[pos + 3] != ':' || *hours > 23 || *minutes > 59) return std::nullopt;
  pos += 6;
  return (*hours * 60 + *minutes) * (sign == '-' ? -1 : 1);
}

// Whether the UTC second that starts at `seconds` is the last of a month.
bool ends_a_month(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds next{std::chrono::seconds(seconds + 1)};
  const sys_days next_day = floor<days>(next);
  return next == next_day && year_month_day{next_day}.day() == day{1};
}

}  // namespace

std::optional<UtcInstant> parse_rfc3339(std::string_view s) {
  const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' ||
      !is_time_separator(s[10]) || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  std::size_t pos = 19;
  const auto fraction = read_fraction(s, pos);
  if (!fraction) return std::nullopt;
  const auto offset_minutes = read_offset(s, pos);
  if (!offset_minutes || pos != s.size()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  const bool leap = *sec == 60;
  // Seconds in 64 bits: years -1 to 10000 are some 3.2e11 seconds from 1970 at most.
  const std::int64_t local = std::int64_t{sys_days{date}.time_since_epoch().count()} * 86400 +
                             *h * 3600 + *mi * 60 + (leap ? 59 : *sec);
  const std::int64_t utc = local - std::int64_t{*offset_minutes} * 60;
  if (leap) {
    if (!ends_a_month(utc)) return std::nullopt;
    return UtcInstant{utc, UtcInstant::kLeapSecond, false};
  }
  return UtcInstant{utc, fraction->nanoseconds, fraction->past_nanosecond};
}

}  // namespace qelvo
