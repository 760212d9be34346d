// Session and play-ticket expiries over the whole range of RFC 3339 dates, read from the local
// service's answers: the far past is expired, the far future is not, and neither end overflows.
#include <gtest/gtest.h>

#include <string>

#include "api_test_support.hpp"
#include "launcher-core/api/play_ticket.hpp"
#include "launcher-core/api/sessions.hpp"
#include "launcher-core/api/text_rules.hpp"

namespace qelvo::api::testing {
namespace {

constexpr const char* kInvalid = "the Login service returned an invalid response: ";

class ApiExpiryRangeTest : public ServiceTest {
 protected:
  std::string sign_in_with_expiry(const std::string& expiry) {
    service().script(
        "POST", "/api/sessions",
        Answer::json(200, session_json_expiring(secrets().access_token, secrets().refresh_token,
                                                expiry, expiry)));
    ApiClient client = make_client();
    auto session = sign_in_request(client, "player", SecretString(secrets().password));
    return session ? "ok" : text_of(session.error());
  }
  std::string ticket_with_expiry(const std::string& expiry) {
    service().script("POST", "/api/launch-tickets",
                     Answer::json(200, ticket_json("a", secrets().ticket, expiry)));
    ApiClient client = make_client();
    auto ticket = play_ticket_request(client, SecretString(secrets().access_token));
    return ticket ? "ok" : text_of(ticket.error());
  }
};

// Every row is far enough from today that the machine's clock decides none of them.
TEST_F(ApiExpiryRangeTest, FarPastIsExpiredAndFarFutureIsNot) {
  struct Row {
    const char* expiry;
    bool accepted;
  };
  const Row rows[] = {
      {"0000-01-01T00:00:00Z", false},
      {"0000-01-01T00:30:00+01:00", false},  // year -1 in UTC
      {"0000-01-01T00:59:60+01:00", false},  // the leap second ending year -1
      {"0001-01-01T00:00:00Z", false},
      {"1500-06-01T12:00:00Z", false},
      {"1677-09-21T00:12:43Z", false},
      {"1678-01-01T00:00:00+14:00", false},
      {"2262-04-11T23:47:17Z", true},
      {"2263-01-01T00:00:00-12:00", true},
      {"2300-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59Z", true},
      {"9999-12-31T23:59:59.999999999999Z", true},
      {"9999-12-31T23:59:60Z", true},
      {"9999-12-31T23:30:00-01:00", true},  // year 10000 in UTC
      {"9999-12-30T23:59:60Z", false},      // a leap second that ends no month does not parse
  };
  const std::string session_refused = std::string(kInvalid) + "invalid session response";
  const std::string ticket_refused = std::string(kInvalid) + "invalid play ticket response";
  for (const Row& row : rows) {
    EXPECT_EQ(sign_in_with_expiry(row.expiry), row.accepted ? "ok" : session_refused) << row.expiry;
    EXPECT_EQ(ticket_with_expiry(row.expiry), row.accepted ? "ok" : ticket_refused) << row.expiry;
  }
}

TEST(ApiExpiryClockRangeTest, TheClocksOwnEndsKeepTheThirtySeconds) {
  using Clock = std::chrono::system_clock;
  struct Row {
    Clock::time_point now;
    const char* expiry;
    bool accepted;
  };
  // 30 s after 2017-01-01T00:00:00Z, which follows the leap second 2016-12-31T23:59:60Z.
  const Clock::time_point leap_end{std::chrono::seconds(1483228830)};
  // The clock ends at 1677-09-21T00:12:43.145224192Z and 2262-04-11T23:47:16.854775807Z.
  const Row rows[] = {
      {Clock::time_point::min(), "0000-01-01T00:00:00Z", false},
      {Clock::time_point::min(), "1677-09-21T00:12:13Z", false},
      {Clock::time_point::min(), "1677-09-21T00:12:13.145224192Z", false},
      {Clock::time_point::min(), "1677-09-21T00:12:13.1452241921Z", true},
      {Clock::time_point::min(), "1677-09-21T00:12:14Z", true},
      {Clock::time_point::max(), "2262-04-11T23:46:46.854775807Z", false},
      {Clock::time_point::max(), "2262-04-11T23:46:46.854775807000001Z", true},
      {Clock::time_point::max(), "2262-04-11T23:46:47Z", true},
      {Clock::time_point::max(), "9999-12-31T23:59:60Z", true},
      {leap_end - std::chrono::nanoseconds(1), "2016-12-31T23:59:59.999999999Z", false},
      {leap_end - std::chrono::nanoseconds(1), "2016-12-31T23:59:60Z", true},
      {leap_end, "2016-12-31T23:59:60Z", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_token_expiry(row.expiry, row.now), row.accepted) << row.expiry;
  }
}

}  // namespace
}  // namespace qelvo::api::testing
