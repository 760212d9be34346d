/*
 * Checks that RFC 3339 texts and system clock values become the same kind of instant: whole
 * seconds since 1970, nanoseconds, and a flag for digits finer than a nanosecond. Tables of texts
 * with hand-computed results cover the years 0000 to 9999, offsets that lead outside them, and
 * leap seconds. Another table lists texts that must be refused. The ordering test then compares
 * parsed instants with each other, and the clock test compares converted clock values with parsed
 * ones.
 */
#include "platform/base/rfc3339.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qelvo {
namespace {

constexpr std::int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
constexpr std::int64_t kEndOf9999 = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::int64_t kEndOf2016 = 1483228799;    // 2016-12-31T23:59:59Z
// Stands in the nanoseconds field to mark a leap second. The seconds field then holds the second
// before it, so 23:59:60 has the seconds of 23:59:59 and must sort after all of its fractions.
constexpr std::uint32_t kLeap = UtcInstant::kLeapSecond;

TEST(Rfc3339, ReadsEveryYearOfTheFormatAsSecondsSince1970) {
  struct Case {
    std::string_view text;
    UtcInstant at;
  };
  // An offset is subtracted to reach UTC: 00:30:00+01:00 is 23:30:00 the day before, 1800 seconds
  // before kYear0. Digits after the ninth are cut off, and only set the flag if one of them is not
  // zero: twelve nines set it, ".1000000000" does not. A leap second drops its fraction
  // altogether.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", {kYear0, 0, false}},
      {"0000-01-01T00:30:00+01:00", {kYear0 - 1800, 0, false}},   // in year -1
      {"0000-01-01T00:59:60+01:00", {kYear0 - 1, kLeap, false}},  // -0001-12-31T23:59:60Z
      {"0001-01-01T00:00:00Z", {-62135596800, 0, false}},
      {"1500-06-01T12:00:00.5Z", {-14818680000, 500'000'000, false}},
      {"1677-09-21T00:12:43Z", {-9223372037, 0, false}},
      {"1678-01-01T00:00:00Z", {-9214560000, 0, false}},
      {"1970-01-01T00:00:00Z", {0, 0, false}},
      {"2262-04-11T23:47:16.854775808Z", {9223372036, 854'775'808, false}},
      {"2263-01-01T00:00:00Z", {9246182400, 0, false}},
      {"2300-01-01T00:00:00Z", {10413792000, 0, false}},
      {"9999-12-31T23:59:59Z", {kEndOf9999, 0, false}},
      {"9999-12-31T23:59:59.999999999999Z", {kEndOf9999, 999'999'999, true}},
      {"9999-12-31T23:59:59.1000000000Z", {kEndOf9999, 100'000'000, false}},
      {"9999-12-31T23:59:60Z", {kEndOf9999, kLeap, false}},
      {"9999-12-31T23:30:00-01:00", {kEndOf9999 + 1 + 1800, 0, false}},  // in year 10000
      {"9999-12-31T00:00:60.5-23:59", {kEndOf9999, kLeap, false}},  // an offset shifts the leap
      {"2016-12-31T23:59:60Z", {kEndOf2016, kLeap, false}},
      {"2016-12-31t18:59:60.25-05:00", {kEndOf2016, kLeap, false}},
      {"2017-01-01 00:59:60+01:00", {kEndOf2016, kLeap, false}},
      {"2016-11-30T23:59:60z", {kEndOf2016 - 31 * 86400, kLeap, false}},
      {"2024-02-29T23:59:60Z", {1709251199, kLeap, false}},
  };
  for (const Case& c : cases) {
    const auto at = parse_rfc3339(c.text);
    ASSERT_TRUE(at) << c.text;
    EXPECT_EQ(at->seconds, c.at.seconds) << c.text;
    EXPECT_EQ(at->nanoseconds, c.at.nanoseconds) << c.text;
    EXPECT_EQ(at->past_nanosecond, c.at.past_nanosecond) << c.text;
  }
}

TEST(Rfc3339, RefusesWhatIsNotTheFormatAndALeapSecondThatEndsNoMonth) {
  // Leap seconds are judged after the shift to UTC. 23:59:60+01:00 on 31 December is 22:59:60 UTC,
  // and 23:59:60-00:01 is 00:00:60 UTC on the next day, so both are refused. Second 61 is refused
  // even in the last minute of a month.
  for (const char* bad :
       {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z",
        "2026-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-01-00T00:00:00Z",
        "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z", "2026-01-01T00:00:00+2",
        "2026-01-01T00:00:00+24:00", "2026-01-01T00:00:00+01:60", "2026-01-01T00:00:00+01:0",
        "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Z ",
        " 2026-01-01T00:00:00Z", "10000-01-01T00:00:00Z", "-001-01-01T00:00:00Z",
        "2026-01-01X00:00:00Z", "2026/01/01T00:00:00Z", "tomorrow", "2023-02-28T23:59:61Z",
        // A leap second anywhere but the last minute of a month in UTC.
        "2016-12-30T23:59:60Z", "2016-12-31T23:58:60Z", "2016-12-31T22:59:60Z",
        "2016-12-31T23:59:60+01:00", "2017-01-01T00:00:60Z", "2016-12-31T23:59:60-00:01",
        "2024-02-28T23:59:60Z", "0000-01-01T00:00:60Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Rfc3339, InstantsOrderOverTheWholeRangeWithTheLeapSecondLastInItsMinute) {
  // Each text names a later instant than the one before it.
  const char* ascending[] = {
      "0000-01-01T00:30:00+01:00",      "0000-01-01T00:00:00Z",
      "1677-09-21T00:12:43Z",           "2016-12-31T23:59:59Z",
      "2016-12-31T23:59:59.999999999Z", "2016-12-31T23:59:59.9999999991Z",
      "2016-12-31T23:59:60Z",           "2017-01-01T00:00:00Z",
      "2262-04-11T23:47:17Z",           "9999-12-31T23:59:59.999999999999Z",
      "9999-12-31T23:59:60Z",           "9999-12-31T23:30:00-01:00",
  };
  // Comparing neighbours is enough to pin the whole order, as long as the order is transitive.
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    const auto before = parse_rfc3339(ascending[i - 1]), after = parse_rfc3339(ascending[i]);
    ASSERT_TRUE(before && after) << ascending[i];
    EXPECT_LT(*before, *after) << ascending[i - 1] << " < " << ascending[i];
  }
  // Both texts name the leap second at the end of 2016: the fraction .9 is dropped, and the offset
  // moves 00:59:60 back to 23:59:60 UTC.
  EXPECT_EQ(parse_rfc3339("2016-12-31T23:59:60.9Z"), parse_rfc3339("2017-01-01T00:59:60+01:00"));
}

TEST(UtcInstantOfClock, TheClocksWholeRangeIsExact) {
  using Clock = std::chrono::system_clock;
  struct Case {
    Clock::time_point time;
    UtcInstant at;
  };
  // Seconds are rounded down, not towards zero, so that the nanoseconds are never negative: one
  // nanosecond before 1970 is second -1 with 999,999,999. The table expects a clock that counts
  // nanoseconds in 64 bits, whose smallest value lies 145,224,192 ns after second -9223372037.
  const Case cases[] = {
      {Clock::time_point::min(), {-9223372037, 145'224'192, false}},
      {Clock::time_point::max(), {9223372036, 854'775'807, false}},
      {Clock::time_point(std::chrono::nanoseconds(-1)), {-1, 999'999'999, false}},
      {Clock::time_point(std::chrono::seconds(1483228799)), {kEndOf2016, 0, false}},
  };
  for (const Case& c : cases) {
    const UtcInstant at = utc_instant_of(c.time);
    EXPECT_EQ(at.seconds, c.at.seconds);
    EXPECT_EQ(at.nanoseconds, c.at.nanoseconds);
    // A clock value is a whole number of nanoseconds, so nothing finer is ever left over.
    EXPECT_FALSE(at.past_nanosecond);
  }
  // The parsed texts lie just outside the clock's range, at seconds 9223372037 and -9223372037, so
  // the comparison has to work for instants that the clock itself cannot hold.
  EXPECT_LT(utc_instant_of(Clock::time_point::max()), *parse_rfc3339("2262-04-11T23:47:17Z"));
  EXPECT_GT(utc_instant_of(Clock::time_point::min()), *parse_rfc3339("1677-09-21T00:12:43Z"));
}

}  // namespace
}  // namespace qelvo
