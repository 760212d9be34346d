/*
 * Drives play_ticket_request against a scripted test service and compares either the returned
 * ticket or the exact error text. Most cases go through a fixture helper that scripts one answer,
 * sends one request and reduces the result to a string. The accepted case inspects the ticket and
 * the recorded request directly, and the refused connection uses a client of its own.
 */
#include <gtest/gtest.h>

#include "api_test_support.hpp"
#include "launcher-core/api/play_ticket.hpp"

namespace qelvo::api::testing {
namespace {

constexpr const char* kInvalid = "the Login service returned an invalid response: ";

class ApiPlayTicketTest : public ServiceTest {
 protected:
  // Gives "ok" or the error's text. Each call scripts its answer before sending and builds a new
  // client, so rows in one test share no connection.
  std::string outcome(Answer answer) {
    service().script("POST", "/api/launch-tickets", std::move(answer));
    ApiClient client = make_client();
    auto ticket = play_ticket_request(client, SecretString(secrets().access_token));
    return ticket ? "ok" : text_of(ticket.error());
  }
};

TEST_F(ApiPlayTicketTest, AcceptedTicketAndItsRequest) {
  const std::string in_a_minute = rfc3339_from_now(std::chrono::seconds(60));
  service().script("POST", "/api/launch-tickets",
                   Answer::json(200, ticket_json("a", secrets().ticket, in_a_minute)));
  ApiClient client = make_client();
  auto ticket = play_ticket_request(client, SecretString(secrets().access_token));
  ASSERT_TRUE(ticket) << text_of(ticket.error());
  EXPECT_EQ(ticket->username.view(), "a");
  EXPECT_EQ(ticket->ticket.view(), secrets().ticket);
  EXPECT_EQ(ticket->expires_at.view(), in_a_minute);
  // Empties the ticket in place, so the comparison with the secret has to come first.
  drop_play_ticket(*ticket);
  EXPECT_TRUE(ticket->ticket.empty());

  auto seen = service().requests_to("POST", "/api/launch-tickets");
  // Stops the test here on any other count, because the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + secrets().access_token);
  EXPECT_EQ(seen[0].header("User-Agent"), "qelvo-launcher/0.3.20");
  EXPECT_EQ(seen[0].body, "");
  // The request has no body, so it must not declare a type for one.
  EXPECT_FALSE(seen[0].header("Content-Type"));
}

TEST_F(ApiPlayTicketTest, TicketChecks) {
  // Two character pointers cannot be added, so the prefix becomes a std::string first.
  const std::string invalid = std::string(kInvalid) + "invalid play ticket response";
  const std::string in_a_minute = rfc3339_from_now(std::chrono::seconds(60));
  const std::string& t = secrets().ticket;
  std::string upper = t;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A ticket made only of digits has no upper-case form; forcing an 'A' keeps this row different
  // from the valid ticket.
  if (upper == t) upper[0] = 'A';
  EXPECT_EQ(outcome(Answer::json(200, ticket_json("a", upper, in_a_minute))), invalid);
  // One character short, then one too long: the length must match exactly.
  EXPECT_EQ(outcome(Answer::json(200, ticket_json("a", t.substr(1), in_a_minute))), invalid);
  EXPECT_EQ(outcome(Answer::json(200, ticket_json("a", t + "0", in_a_minute))), invalid);
  EXPECT_EQ(outcome(Answer::json(200, ticket_json("", t, in_a_minute))), invalid);
  // The username limit is 32 characters: 33 are refused, 32 pass.
  EXPECT_EQ(outcome(Answer::json(200, ticket_json(std::string(33, 'n'), t, in_a_minute))), invalid);
  EXPECT_EQ(outcome(Answer::json(200, ticket_json(std::string(32, 'n'), t, in_a_minute))), "ok");
  EXPECT_EQ(
      outcome(Answer::json(200, ticket_json("a", t, rfc3339_from_now(std::chrono::seconds(-31))))),
      invalid);
  EXPECT_EQ(outcome(Answer::json(201, ticket_json("a", t, in_a_minute))), "ok");
}

// A ticket body is read up to 64 KiB; a longer one, with or without a length, is a failure of
// the body.
TEST_F(ApiPlayTicketTest, BodyBound) {
  // Trailing spaces are legal after a JSON value, so padding changes the size and nothing else:
  // 65536 bytes in total pass, 65537 fail.
  const std::string core =
      ticket_json("a", secrets().ticket, rfc3339_from_now(std::chrono::seconds(60)));
  const std::string too_large = "network request failed: request or response body error";
  EXPECT_EQ(outcome(Answer::json(200, core + std::string(65536 - core.size(), ' '))), "ok");
  EXPECT_EQ(outcome(Answer::json(200, core + std::string(65537 - core.size(), ' '))), too_large);
  // Chunked framing declares no length, so the bound has to hold while the body is being read.
  Answer chunked = Answer::json(200, core + std::string(70000, ' '));
  chunked.mode = Answer::BodyMode::Chunked;
  EXPECT_EQ(outcome(chunked), too_large);
}

TEST_F(ApiPlayTicketTest, StatusTable) {
  const std::string name = "Login play ticket (POST /api/launch-tickets)";
  EXPECT_EQ(outcome(Answer::json(404, "{}")), kInvalid + name + " returned HTTP 404 Not Found");
  EXPECT_EQ(outcome(Answer::json(502, "{}")),
            name + " is unavailable (HTTP 502 Bad Gateway; attempts: 1)");
  EXPECT_EQ(outcome(Answer::json(403, R"({"error":"password_reset_required"})")),
            "You must reset your password before you can play.");
  EXPECT_EQ(outcome(Answer::json(403, "{}")), "the retained session is no longer valid");
  // The same body as in the 403 row above: the password-reset code counts only with a 403.
  EXPECT_EQ(outcome(Answer::json(401, R"({"error":"password_reset_required"})")),
            "the retained session is no longer valid");
  // A missing expiry fails while decoding, unlike the complete records with bad values in
  // TicketChecks, which decode and are then refused as invalid.
  EXPECT_EQ(
      outcome(Answer::json(200, "{\"username\":\"a\",\"ticket\":\"" + secrets().ticket + "\"}")),
      "network request failed: error decoding response body");
  EXPECT_EQ(outcome(Answer::json(200, "")), "network request failed: error decoding response body");
  Answer slow = Answer::json(200, "{}");
  // Longer than the client from make_client() waits, so the request ends as a timeout.
  slow.delay = std::chrono::milliseconds(4000);
  EXPECT_EQ(outcome(slow), name + " is unavailable (request timed out; attempts: 1)");
  Answer broken = Answer::json(200, "{}");
  // A negative length makes the HTTP client reject the head, so the error is one of sending, not
  // of the body.
  broken.content_length = "-5";
  EXPECT_EQ(outcome(broken), "network request failed: error sending request for url (" +
                                 service().url("/api/launch-tickets") + ")");
  // The helper's client always points at the running service, so this case makes its request
  // directly.
  ApiClient closed = closed_port_client();
  auto ticket = play_ticket_request(closed, SecretString(secrets().access_token));
  ASSERT_FALSE(ticket);
  EXPECT_EQ(text_of(ticket.error()), name + " is unavailable (connection failed; attempts: 1)");
}

}  // namespace
}  // namespace qelvo::api::testing
