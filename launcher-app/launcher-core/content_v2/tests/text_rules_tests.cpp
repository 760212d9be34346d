// Identifiers and UTC timestamps of content records.
#include <gtest/gtest.h>

#include "launcher-core/content_v2/text_rules.hpp"

namespace qelvo::content_v2 {
namespace {

TEST(CheckIdentifier, AcceptsLowerCaseDigitsDotsAndHyphens) {
  // Dots and hyphens may repeat or come last; only the first character has to be a letter or
  // digit.
  for (const char* ok : {"a", "0", "release-2026.1", "a..-", "9.-.-", "z-"}) {
    EXPECT_TRUE(check_identifier(ok, 128)) << ok;
  }
  EXPECT_TRUE(check_identifier(std::string(128, 'a'), 128));
  for (const char* bad : {"", ".a", "-a", "A", "a_b", "a b", "caf\xc3\xa9", "a/b"}) {
    auto r = check_identifier(bad, 128);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "launcher content v2 identifier is invalid");
  }
  // One character too many for each limit, 129 against 128 and 65 against 64: the bound is the
  // argument, not a constant.
  EXPECT_FALSE(check_identifier(std::string(129, 'a'), 128));
  EXPECT_FALSE(check_identifier(std::string(65, 'a'), 64));
}

TEST(ParseUtcTimestamp, OnlyTheExactUtcForm) {
  auto t = parse_utc_timestamp("2024-02-29T23:59:59Z");
  ASSERT_TRUE(t);
  // One second before 2024-03-01T00:00:00Z, which is 1709251200, so the leap day is counted.
  EXPECT_EQ(t->seconds, 1709251199);
  EXPECT_EQ(parse_utc_timestamp("1970-01-01T00:00:00Z")->seconds, 0);
  // Some entries fail on length or punctuation; others have the right shape and fail as dates,
  // like 12:00:60, a leap second away from the end of a month. The full-width digit takes three
  // bytes, which makes its text 22 bytes long instead of 20.
  for (const char* bad :
       {"2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z",
        "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z", "2026-01-01T00:00:61Z",
        "2026-01-01T12:00:60Z", "2026-01-01t00:00:00Z", "2026-01-01T00:00:00z",
        "2026-01-01T00:00:00.1Z", "2026-01-01T00:00:00+00:00", " 2026-01-01T00:00:00Z",
        "2026-01-01T00:00:00Z ", "2026-1-01T00:00:00Z", "２026-01-01T00:00:00Z", ""}) {
    auto r = parse_utc_timestamp(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "launcher content v2 timestamp is invalid");
  }
  // A leap second ends a month.
  EXPECT_TRUE(parse_utc_timestamp("2016-12-31T23:59:60Z"));
}

}  // namespace
}  // namespace qelvo::content_v2
