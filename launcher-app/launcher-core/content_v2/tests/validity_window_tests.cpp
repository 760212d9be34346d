// The release manifest's validity window over the whole range of its timestamps: years 0000 to
// 9999, the leap second, and a clock at either of its own ends.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "launcher-core/content_v2/manifest.hpp"
#include "support.hpp"

namespace qelvo::content_v2 {
namespace {

// P has to stay above the constants built from it: strings at namespace scope are initialised in
// the order they are written.
const std::string P = "launcher content v2 ";
const std::string kValid = "ok";
const std::string kNotYet = P + "manifest is not valid yet";
const std::string kExpired = P + "manifest has expired";
const std::string kWindow = P + "validity window is invalid";
const std::string kTimestamp = P + "timestamp is invalid";

// One manifest window and the outcome it must give. An empty `now` leaves the clock out, so only
// the timestamps themselves and their order are judged, whatever the real date is.
struct Row {
  const char* issued;
  const char* expires;
  std::optional<UtcTime> now;
  std::string expected;
};

// Changes only the two timestamps of an otherwise valid manifest, then signs and verifies it, so a
// refusal comes from the window. Success and failure both become one string, which lets a row name
// either: "ok" is no error text and cannot be mistaken for one.
std::string outcome(const Row& row) {
  nlohmann::json m = testing::valid_manifest();
  m["issuedAt"] = row.issued;
  m["expiresAt"] = row.expires;
  const auto r = testing::verify_json(m, row.now);
  return r ? kValid : r.error().text();
}

// A system_clock that counts nanoseconds in 64 bits reaches only from 1677 to 2262, while the
// format spans years 0000 to 9999. Timestamps beyond the clock must still compare correctly: a
// start in 2263 turned into a clock value would overflow and could look like the past.
TEST(ManifestValidityWindow, EveryYearOfTheFormatIsComparedAsAnInstant) {
  using Clock = std::chrono::system_clock;
  const UtcTime today = testing::inside_window();  // 2026-06-01T12:00:00Z
  // The clock ends at 1677-09-21T00:12:43.145224192Z and 2262-04-11T23:47:16.854775807Z.
  const UtcTime first = Clock::time_point::min(), last = Clock::time_point::max();
  // The rows place windows around, before and after `now`, with edges on both sides of the clock's
  // ends. `last` is 23:47:16.85, so a window from :16 to :17 contains it, one starting at :17 is
  // not open yet and one ending at :16 is over. The row from 9999 back to 0000 expects the window
  // error even with a clock, so the order of the timestamps is judged before `now` is.
  const Row rows[] = {
      {"0000-01-01T00:00:00Z", "9999-12-31T23:59:60Z", today, kValid},
      {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z", today, kValid},
      {"1500-01-01T00:00:00Z", "2300-01-01T00:00:00Z", today, kValid},
      {"1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z", today, kValid},
      {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", today, kExpired},
      {"0001-01-01T00:00:00Z", "1500-01-01T00:00:00Z", today, kExpired},
      {"1500-01-01T00:00:00Z", "1677-09-21T00:12:43Z", today, kExpired},
      {"1677-09-21T00:12:43Z", "1678-01-01T00:00:00Z", today, kExpired},
      {"2262-04-11T23:47:17Z", "2263-01-01T00:00:00Z", today, kNotYet},
      {"2263-01-01T00:00:00Z", "2300-01-01T00:00:00Z", today, kNotYet},
      {"2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z", today, kNotYet},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:60Z", today, kNotYet},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:60Z", std::nullopt, kValid},
      {"9999-12-31T23:59:60Z", "9999-12-31T23:59:60Z", std::nullopt, kWindow},
      {"2300-01-01T00:00:00Z", "1500-01-01T00:00:00Z", std::nullopt, kWindow},
      {"9999-12-31T23:59:60Z", "0000-01-01T00:00:00Z", today, kWindow},
      // The clock's own ends.
      {"1677-09-21T00:12:43Z", "1677-09-21T00:12:44Z", first, kValid},
      {"1677-09-21T00:12:44Z", "9999-12-31T23:59:59Z", first, kNotYet},
      {"0000-01-01T00:00:00Z", "1677-09-21T00:12:43Z", first, kExpired},
      {"2262-04-11T23:47:16Z", "2262-04-11T23:47:17Z", last, kValid},
      {"2262-04-11T23:47:17Z", "9999-12-31T23:59:60Z", last, kNotYet},
      {"0000-01-01T00:00:00Z", "2262-04-11T23:47:16Z", last, kExpired},
  };
  // The message shows only the two timestamps. Rows that differ just in `now` print the same text
  // and are told apart by the expected outcome.
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(row), row.expected) << row.issued << " to " << row.expires;
  }
}

TEST(ManifestValidityWindow, ALeapSecondIsTheLastInstantOfItsMinute) {
  using std::chrono::nanoseconds;
  const UtcTime new_year = testing::utc("2017-01-01T00:00:00Z");
  // The second :60 sorts after :59 and before the next midnight. One nanosecond before midnight a
  // window that starts at :60 is still closed and one that ends at :60 is still open; at midnight
  // the latter has expired. 30 November 2016 had no real leap second but is accepted, because the
  // rule looks at the calendar and not at a list of announced leap seconds.
  const Row rows[] = {
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z", std::nullopt, kValid},
      {"2016-12-31T23:59:59Z", "2016-12-31T23:59:60Z", std::nullopt, kValid},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z", std::nullopt, kWindow},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59Z", std::nullopt, kWindow},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z", new_year - nanoseconds(1), kNotYet},
      {"2016-12-31T23:59:59Z", "2016-12-31T23:59:60Z", new_year - nanoseconds(1), kValid},
      {"2016-12-31T23:59:59Z", "2016-12-31T23:59:60Z", new_year, kExpired},
      {"2016-06-30T23:59:60Z", "2016-11-30T23:59:60Z", std::nullopt, kValid},
      // Only the end of a month has one.
      {"2016-12-30T23:59:60Z", "2017-01-01T00:00:00Z", std::nullopt, kTimestamp},
      {"2016-12-31T00:00:00Z", "2016-12-31T12:59:60Z", std::nullopt, kTimestamp},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(row), row.expected) << row.issued << " to " << row.expires;
  }
}

}  // namespace
}  // namespace qelvo::content_v2
