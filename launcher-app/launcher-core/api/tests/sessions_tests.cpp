/*
 * Drives the sign-in, session refresh and sign-out requests against a scripted test service and
 * compares the exact error texts that come back. The fixture helpers script one answer, build a
 * client, send one request and reduce the result to "ok" or its message, so a table row is one
 * comparison. A script has to be in place before the request that should meet it, and it serves
 * later requests to the same method and path until another replaces it. The last two tests need no
 * service: they hand a fixed clock to the expiry and session checks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "api_test_support.hpp"
#include "launcher-core/api/sessions.hpp"
#include "launcher-core/api/text_rules.hpp"

namespace qelvo::api::testing {
namespace {

// A plain character pointer, so it is wrapped in std::string before a literal is added to it; two
// pointers cannot be joined with +.
constexpr const char* kInvalid = "the Login service returned an invalid response: ";

class ApiSessionsTest : public ServiceTest {
 protected:
  // Scripts nothing itself: a caller that expects the request to go out must have scripted an
  // answer first. Each call builds a new client, so no client state carries over between rows.
  std::string sign_in_error(std::string_view user, std::string_view password) {
    ApiClient client = make_client();
    auto session = sign_in_request(client, user, SecretString(password));
    return session ? "ok" : text_of(session.error());
  }
  // Replaces the scripted answer and then signs in with credentials that pass the local checks, so
  // the outcome depends on the answer alone.
  std::string sign_in_answer(Answer answer) {
    service().script("POST", "/api/sessions", std::move(answer));
    return sign_in_error("player", secrets().password);
  }
  std::string refresh_answer(Answer answer) {
    service().script("POST", "/api/sessions/refresh", std::move(answer));
    ApiClient client = make_client();
    auto session = refresh_session_request(client, SecretString(secrets().refresh_token));
    return session ? "ok" : text_of(session.error());
  }
  // Success here carries no session, so "ok" says no more than that the sign-out counted as done.
  std::string sign_out_answer(Answer answer) {
    service().script("DELETE", "/api/sessions/current", std::move(answer));
    ApiClient client = make_client();
    auto done = sign_out_request(client, SecretString(secrets().access_token));
    return done ? "ok" : text_of(done.error());
  }
};

// Pins the length limits at both edges. A user name may have 32 characters and a password 256
// UTF-16 units; neither is measured in bytes.
TEST_F(ApiSessionsTest, LocalRefusalsSendNothing) {
  const std::string refused = "username or password was not accepted";
  // 32 characters but 64 bytes in UTF-8: a limit counted in bytes would refuse this name, which
  // the second half of the test expects to be accepted.
  std::string two_byte_32;
  for (int i = 0; i < 32; ++i) two_byte_32 += "\u00e9";
  std::string astral_128;
  // U+1F600 takes two UTF-16 units and four UTF-8 bytes, so 128 of them are exactly 256 units in
  // 512 bytes.
  for (int i = 0; i < 128; ++i) astral_128 += "\U0001F600";
  EXPECT_EQ(sign_in_error("", secrets().password), refused);  // "   " arrives trimmed
  EXPECT_EQ(sign_in_error("player", ""), refused);
  EXPECT_EQ(sign_in_error(std::string(33, 'a'), secrets().password), refused);
  EXPECT_EQ(sign_in_error(two_byte_32 + "a", secrets().password), refused);
  EXPECT_EQ(sign_in_error("player", std::string(257, 'p')), refused);
  EXPECT_EQ(sign_in_error("player", astral_128 + "\U0001F600"), refused);
  // 129 code points but 256 + 1 = 257 units, so this row tells a count of units from a count of
  // code points.
  EXPECT_EQ(sign_in_error("player", astral_128 + "a"), refused);
  // Has to come before the accepted sign-ins below, which do reach the service and are recorded.
  EXPECT_TRUE(service().requests().empty());

  service().script(
      "POST", "/api/sessions",
      Answer::json(200, session_json(secrets().access_token, secrets().refresh_token)));
  EXPECT_EQ(sign_in_error(two_byte_32, secrets().password), "ok");
  EXPECT_EQ(sign_in_error("player", astral_128), "ok");
  EXPECT_EQ(sign_in_error("player", std::string(256, 'p')), "ok");
  // The record was not cleared in between, so three means one request for each accepted sign-in
  // and none for the refusals above.
  EXPECT_EQ(service().requests().size(), 3u);
}

// An empty refresh token gets the same error as a token the service rejects with 401, but without
// a request.
TEST_F(ApiSessionsTest, RefreshWithoutTokenSendsNothing) {
  ApiClient client = make_client();
  auto session = refresh_session_request(client, SecretString());
  ASSERT_FALSE(session);
  EXPECT_EQ(text_of(session.error()), "the retained session is no longer valid");
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(ApiSessionsTest, SignInSendsItsBodyAndHeaders) {
  service().script(
      "POST", "/api/sessions",
      Answer::json(200, session_json(secrets().access_token, secrets().refresh_token)));
  ApiClient client = make_client();
  // The name mixes a non-ASCII letter with a backslash: in the body the letter stays as raw UTF-8
  // and the backslash is doubled.
  auto session = sign_in_request(client, "pl\u00e4yer\\", SecretString(secrets().password));
  ASSERT_TRUE(session) << text_of(session.error());
  // The name comes from the service's answer, not from what was typed, which was a different
  // spelling.
  EXPECT_EQ(session->username, "player");
  EXPECT_EQ(session->access_token.view(), secrets().access_token);
  EXPECT_EQ(session->refresh_token.view(), secrets().refresh_token);

  auto seen = service().requests_to("POST", "/api/sessions");
  ASSERT_EQ(seen.size(), 1u);
  // Builds the expected password by escaping double quotes alone, so the comparison holds as long
  // as the test password has no backslash or control character.
  std::string escaped_password;
  for (char c : secrets().password) {
    if (c == '"')
      escaped_password += "\\\"";
    else
      escaped_password += c;
  }
  EXPECT_EQ(seen[0].body,
            "{\"username\":\"pl\u00e4yer\\\\\",\"password\":\"" + escaped_password + "\"}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "qelvo-launcher/0.3.20");
  // There is no access token yet at sign-in, so an Authorization header must not appear.
  EXPECT_FALSE(seen[0].header("Authorization"));
}

TEST_F(ApiSessionsTest, JsonStringEscaping) {
  SecretString out;
  static const char kRaw[] = "a\"b\\c\b\f\n\r\t\x01\x1f\x7f\u00e9";
  // The explicit length drops the literal's terminating zero, which would otherwise be escaped as
  // one more control character.
  append_json_string(out, std::string_view(kRaw, sizeof kRaw - 1));
  EXPECT_EQ(out.view(), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\u00e9\"");
}

TEST_F(ApiSessionsTest, RefreshRotatesTheToken) {
  service().script(
      "POST", "/api/sessions/refresh",
      Answer::json(200, session_json(secrets().new_access_token, secrets().new_refresh_token)));
  ApiClient client = make_client();
  SecretString stored(secrets().refresh_token);
  auto session = refresh_session_request(client, stored);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->refresh_token.view(), secrets().new_refresh_token);
  EXPECT_EQ(session->access_token.view(), secrets().new_access_token);
  // The moved-from token in the session must not be read after this; from here on the caller's
  // copy is the one to use.
  stored = std::move(session->refresh_token);  // the caller keeps the new one
  EXPECT_EQ(stored.view(), secrets().new_refresh_token);

  auto seen = service().requests_to("POST", "/api/sessions/refresh");
  ASSERT_EQ(seen.size(), 1u);
  // The old token is what went out, in the body; the new one exists only in the answer.
  EXPECT_EQ(seen[0].body, "{\"refreshToken\":\"" + secrets().refresh_token + "\"}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header("Authorization"));
}

TEST_F(ApiSessionsTest, StatusTable) {
  const std::string valid = session_json(secrets().access_token, secrets().refresh_token);
  // Sign-in.
  EXPECT_EQ(sign_in_answer(Answer::json(401, R"({"error":"password_reset_required"})")),
            "username or password was not accepted");
  // The reset code counts with status 403 only: the row above sends the same body with 401 and
  // gets the plain refusal.
  EXPECT_EQ(sign_in_answer(Answer::json(403, R"({"error":"password_reset_required"})")),
            "You must reset your password before you can play.");
  // A 403 with any other code falls back to the session text, even though this is a sign-in.
  EXPECT_EQ(sign_in_answer(Answer::json(403, R"({"error":"locked"})")),
            "the retained session is no longer valid");
  EXPECT_EQ(sign_in_answer(Answer::json(201, valid)), "ok");
  // Server errors are reported as unavailable with the attempt count, while other unexpected
  // statuses, as in the next row, are an invalid response.
  EXPECT_EQ(sign_in_answer(Answer::json(500, "{}")),
            "Login session (POST /api/sessions) is unavailable (HTTP 500 Internal Server Error; "
            "attempts: 1)");
  EXPECT_EQ(
      sign_in_answer(Answer::json(409, "{}")),
      std::string(kInvalid) + "Login session (POST /api/sessions) returned HTTP 409 Conflict");
  EXPECT_EQ(sign_in_answer(Answer::json(200, "not json")),
            "network request failed: error decoding response body");
  // Well-formed JSON of the wrong shape ends in the same decoding error as text that is not JSON.
  EXPECT_EQ(sign_in_answer(Answer::json(200, "[]")),
            "network request failed: error decoding response body");
  // Refresh.
  EXPECT_EQ(refresh_answer(Answer::json(401, "{}")), "the retained session is no longer valid");
  EXPECT_EQ(refresh_answer(Answer::json(403, R"({"error":"password_reset_required"})")),
            "You must reset your password before you can play.");
  EXPECT_EQ(refresh_answer(Answer::json(200, valid)), "ok");
  EXPECT_EQ(refresh_answer(Answer::json(503, "{}")),
            "Login session refresh (POST /api/sessions/refresh) is unavailable (HTTP 503 Service "
            "Unavailable; attempts: 1)");
  // A redirect is reported as an unexpected status and is not followed.
  EXPECT_EQ(refresh_answer(Answer::json(302, "{}")),
            std::string(kInvalid) +
                "Login session refresh (POST /api/sessions/refresh) returned HTTP 302 Found");
  // Sign-out.
  Answer no_content;
  no_content.status = 204;
  EXPECT_EQ(sign_out_answer(no_content), "ok");
  // The body of a successful sign-out is not parsed, so text that is not JSON does no harm.
  EXPECT_EQ(sign_out_answer(Answer::json(200, "whatever")), "ok");
  // 401 counts as done: the service no longer accepts the token, which is what a sign-out is meant
  // to achieve.
  EXPECT_EQ(sign_out_answer(Answer::json(401, "{}")), "ok");
  EXPECT_EQ(sign_out_answer(Answer::json(404, "{}")),
            std::string(kInvalid) +
                "Login current session (DELETE /api/sessions/current) returned HTTP 404 Not Found");
  // Sign-out gives the reset code no meaning of its own; 403 is just another unexpected status
  // here.
  EXPECT_EQ(sign_out_answer(Answer::json(403, R"({"error":"password_reset_required"})")),
            std::string(kInvalid) +
                "Login current session (DELETE /api/sessions/current) returned HTTP 403 Forbidden");
  EXPECT_EQ(sign_out_answer(Answer::json(502, "{}")),
            "Login current session (DELETE /api/sessions/current) is unavailable (HTTP 502 Bad "
            "Gateway; attempts: 1)");
}

TEST_F(ApiSessionsTest, SignOutSendsTheBearerToken) {
  Answer no_content;
  no_content.status = 204;
  EXPECT_EQ(sign_out_answer(no_content), "ok");
  auto seen = service().requests_to("DELETE", "/api/sessions/current");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + secrets().access_token);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].header("Content-Type"));
}

TEST_F(ApiSessionsTest, TransportFailures) {
  Answer slow = Answer::json(200, session_json(secrets().access_token, secrets().refresh_token));
  // Longer than the client's whole-request time-out, so the client gives up before the answer
  // starts.
  slow.delay = std::chrono::milliseconds(4000);
  EXPECT_EQ(sign_in_answer(slow),
            "Login session (POST /api/sessions) is unavailable (request timed out; attempts: 1)");
  Answer cut = Answer::json(200, session_json(secrets().access_token, secrets().refresh_token));
  // The head arrives in full and the body stops after 40 bytes. That is a body error, not the
  // unavailable kind that a time-out or a failed connection gives.
  cut.mode = Answer::BodyMode::CutOff;
  cut.cut_after = 40;
  EXPECT_EQ(sign_in_answer(cut), "network request failed: request or response body error");
  // A head the HTTP client cannot take is a failure while sending.
  Answer broken = Answer::json(200, "{}");
  broken.content_length = "-5";
  EXPECT_EQ(sign_in_answer(broken), "network request failed: error sending request for url (" +
                                        service().url("/api/sessions") + ")");

  // One client serves all three requests, to show that each operation puts its own name into the
  // same failure.
  ApiClient closed = closed_port_client();
  auto signed_in = sign_in_request(closed, "player", SecretString(secrets().password));
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(text_of(signed_in.error()),
            "Login session (POST /api/sessions) is unavailable (connection failed; attempts: 1)");
  auto refreshed = refresh_session_request(closed, SecretString(secrets().refresh_token));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(text_of(refreshed.error()),
            "Login session refresh (POST /api/sessions/refresh) is unavailable (connection failed; "
            "attempts: 1)");
  auto signed_out = sign_out_request(closed, SecretString(secrets().access_token));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(text_of(signed_out.error()),
            "Login current session (DELETE /api/sessions/current) is unavailable (connection "
            "failed; attempts: 1)");
}

TEST_F(ApiSessionsTest, SessionChecks) {
  const std::string invalid = std::string(kInvalid) + "invalid session response";
  const std::string& a = secrets().access_token;
  const std::string& r = secrets().refresh_token;
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token of digits alone has no letter for the loop above to raise, and the row below would
  // then send a valid token.
  if (upper == a) upper[0] = 'A';  // all digits: still make one letter upper-case
  EXPECT_EQ(sign_in_answer(Answer::json(200, session_json(upper, r))), invalid);
  EXPECT_EQ(sign_in_answer(Answer::json(200, session_json(a, r.substr(1)))), invalid);
  // The added character is a valid digit, so the length alone is wrong; with the row above this
  // pins the token length exactly.
  EXPECT_EQ(sign_in_answer(Answer::json(200, session_json(a, r + "0"))), invalid);
  EXPECT_EQ(sign_in_answer(Answer::json(200, session_json(a, r, ""))), invalid);
  EXPECT_EQ(sign_in_answer(Answer::json(200, session_json(a, r, std::string(33, 'u')))), invalid);
  // 32 is the longest name accepted from the service, the same limit as for a typed name.
  EXPECT_EQ(sign_in_answer(Answer::json(200, session_json(a, r, std::string(32, 'u')))), "ok");
}

// A session body is read up to 64 KiB; a longer one, with or without a length, is a failure of
// the body, whichever of the two session requests it answers.
TEST_F(ApiSessionsTest, BodyBound) {
  const std::string core = session_json(secrets().access_token, secrets().refresh_token);
  const std::string too_large = "network request failed: request or response body error";
  // Spaces after a JSON value are legal, so the padding leaves the session valid and only the size
  // decides the outcome.
  Answer chunked = Answer::json(200, core + std::string(70000, ' '));
  chunked.mode = Answer::BodyMode::Chunked;
  struct Row {
    const char* name;
    Answer answer;
    std::string expected;
  };
  // Each padding is computed from the session's own size, so the totals are exactly 65536 and
  // 65537 bytes whatever the tokens' length.
  const std::vector<Row> rows = {
      {"at the bound", Answer::json(200, core + std::string(65536 - core.size(), ' ')), "ok"},
      {"one byte over", Answer::json(200, core + std::string(65537 - core.size(), ' ')), too_large},
      {"over, without a length", chunked, too_large},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sign_in_answer(row.answer), row.expected) << "sign in, " << row.name;
    EXPECT_EQ(refresh_answer(row.answer), row.expected) << "refresh, " << row.name;
  }
}

TEST(ApiTokenExpiryTest, ThirtySecondsOfGrace) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
  // The comparison is strict: an expiry must be later than now - 30 s, so the exact boundary is
  // already expired.
  EXPECT_FALSE(parse_token_expiry("2025-12-31T23:59:30Z", now));  // exactly now - 30 s
  EXPECT_TRUE(parse_token_expiry("2025-12-31T23:59:31Z", now));
  // One millisecond past the boundary is enough, so the fraction of a second must not be dropped.
  EXPECT_TRUE(parse_token_expiry("2025-12-31T23:59:30.001Z", now));
  EXPECT_TRUE(parse_token_expiry("2026-01-01T02:00:00+02:00", now));   // = now
  EXPECT_FALSE(parse_token_expiry("2026-01-01T01:59:30+02:00", now));  // = now - 30 s
  // 19:00 at five hours behind UTC is midnight UTC of the next day, so applying the offset has to
  // carry into the date.
  EXPECT_TRUE(parse_token_expiry("2025-12-31T19:00:00-05:00", now));
  EXPECT_TRUE(parse_token_expiry("2026-01-01t00:00:00z", now));
  // Each text breaks one rule: no time, no offset, month 13, 30 February, hour 24, a one-digit
  // offset, an empty fraction, a trailing space. An unreadable expiry counts as expired.
  for (const char* bad : {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:00:00+2",
                          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Z ", "tomorrow"}) {
    EXPECT_FALSE(parse_token_expiry(bad, now)) << bad;
  }
}

TEST(ApiSessionValidationTest, ExpiriesAreChecked) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  AuthSession s;
  s.username = "player";
  s.access_token = SecretString(secrets().access_token);
  s.refresh_token = SecretString(secrets().refresh_token);
  s.access_token_expires_at = "2026-01-01T01:00:00Z";
  s.refresh_token_expires_at = "2026-02-01T00:00:00Z";
  EXPECT_TRUE(validate_auth_session(s, now));
  s.access_token_expires_at = "2025-12-31T23:59:30Z";
  ASSERT_FALSE(validate_auth_session(s, now));
  // Puts the access expiry back to a good value, so that the refresh expiry is the only reason for
  // the last refusal.
  s.access_token_expires_at = "2026-01-01T01:00:00Z";
  s.refresh_token_expires_at = "not a time";
  EXPECT_FALSE(validate_auth_session(s, now));
}

}  // namespace
}  // namespace qelvo::api::testing
