#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "api_test_support.hpp"
#include "launcher-core/api/service_status.hpp"

namespace qelvo::api::testing {
namespace {

constexpr const char* kInvalid = "the Login service returned an invalid response: ";

class ApiServiceStatusTest : public ServiceTest {
 protected:
  // `patient`: the whole request may take 30 s, as in use, so that no answer depends on speed.
  Result<LauncherStatus, ApiError> ask(Answer answer, bool patient = false) {
    service().script("GET", "/api/status", std::move(answer));
    ApiClient client = patient ? patient_client() : make_client();
    auto result = request_launcher_status(client);
    if (!result) text_of(result.error());
    return result;
  }
  std::string error_of(Answer answer, bool patient = false) {
    auto result = ask(std::move(answer), patient);
    return result ? "ok" : result.error().text();
  }
};

const std::string kTooLarge =
    std::string(kInvalid) + "Login status (GET /api/status) response is too large";
const std::string kInterrupted =
    "Login status (GET /api/status) is unavailable (response transfer was interrupted; "
    "attempts: 1)";
const std::string kCore = R"({"available":true,"gameAvailable":true})";

TEST_F(ApiServiceStatusTest, OrdinaryAnswers) {
  auto ok = ask(Answer::json(200, R"({"available":true,"gameAvailable":true,"message":null})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (LauncherStatus{true, true, std::nullopt}));
  auto maintenance = ask(Answer::json(
      503, R"({"message":"Back at 18:00","gameAvailable":false,"available":false,"extra":[1]})"));
  ASSERT_TRUE(maintenance);
  EXPECT_EQ(*maintenance, (LauncherStatus{false, false, std::string("Back at 18:00")}));
  auto login_only = ask(Answer::json(200, R"({"available":true,"gameAvailable":false})"));
  ASSERT_TRUE(login_only);
  EXPECT_FALSE(login_only->message);
  auto empty_message = ask(
      Answer::json(200, "{\"available\":true,\"gameAvailable\":false,\"message\":\"\"} \r\n\t"));
  ASSERT_TRUE(empty_message);
}

// The array form lists the members by position: available, gameAvailable, message.
TEST_F(ApiServiceStatusTest, ArrayFormInMemberOrder) {
  const std::string invalid_json =
      std::string(kInvalid) + "Login status (GET /api/status) returned invalid JSON";
  const std::string invalid = std::string(kInvalid) + "invalid launcher status response";
  struct Row {
    const char* body;
    std::optional<LauncherStatus> read;  // none: refused with `error`
    std::string error;                   // empty when read
  };
  const Row rows[] = {
      {"[true,false]", LauncherStatus{.available = true, .game_available = false}, ""},
      {"[false,true]", std::nullopt, invalid},
      {"[true,true]", LauncherStatus{.available = true, .game_available = true}, ""},
      {R"([false,false,"msg"])",
       LauncherStatus{.available = false, .game_available = false, .message = "msg"}, ""},
      {"[true,true,null]", LauncherStatus{.available = true, .game_available = true}, ""},
      {"[true]", std::nullopt, invalid_json},
      {"[]", std::nullopt, invalid_json},
      {R"([true,true,"msg",1])", std::nullopt, invalid_json},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto result = ask(Answer::json(200, row.body));
    if (!result) {
      EXPECT_FALSE(row.read);
      EXPECT_EQ(result.error().text(), row.error);
      continue;
    }
    ASSERT_TRUE(row.read) << "read where it should be refused with " << row.error;
    EXPECT_EQ(*result, *row.read);
  }
}

TEST_F(ApiServiceStatusTest, StatusTable) {
  const std::string name = "Login status (GET /api/status)";
  EXPECT_EQ(error_of(Answer::json(502, "{}")),
            name + " is unavailable (HTTP 502 Bad Gateway; attempts: 1)");
  EXPECT_EQ(error_of(Answer::json(500, "{}")),
            name + " is unavailable (HTTP 500 Internal Server Error; attempts: 1)");
  Answer no_content;
  no_content.status = 204;
  EXPECT_EQ(error_of(no_content), kInvalid + name + " returned HTTP 204 No Content");
  EXPECT_EQ(error_of(Answer::json(404, "{}")), kInvalid + name + " returned HTTP 404 Not Found");
  EXPECT_EQ(error_of(Answer::json(201, R"({"available":true,"gameAvailable":true})")),
            kInvalid + name + " returned HTTP 201 Created");
  EXPECT_EQ(error_of(Answer::json(401, "{}")), kInvalid + name + " returned HTTP 401 Unauthorized");
}

TEST_F(ApiServiceStatusTest, FailuresWhileSending) {
  // A head the HTTP client cannot take counts as an interrupted transfer for this request.
  Answer broken = Answer::json(200, "{}");
  broken.content_length = "-5";
  EXPECT_EQ(error_of(broken),
            "Login status (GET /api/status) is unavailable (response transfer was interrupted; "
            "attempts: 1)");
}

TEST_F(ApiServiceStatusTest, InvalidJson) {
  const std::string invalid_json =
      std::string(kInvalid) + "Login status (GET /api/status) returned invalid JSON";
  Answer empty_503;
  empty_503.status = 503;
  EXPECT_EQ(error_of(empty_503), invalid_json);
  EXPECT_EQ(error_of(Answer::json(200, R"({"gameAvailable":true})")), invalid_json);
  EXPECT_EQ(
      error_of(Answer::json(200, R"({"available":true,"available":true,"gameAvailable":true})")),
      invalid_json);
  EXPECT_EQ(error_of(Answer::json(200, R"({"available":"yes","gameAvailable":true})")),
            invalid_json);
  EXPECT_EQ(error_of(Answer::json(200, R"({"available":true,"gameAvailable":true} x)")),
            invalid_json);
  EXPECT_EQ(error_of(Answer::json(200, R"({"available":true,"gameAvailable":true,"message":5})")),
            invalid_json);
}

TEST_F(ApiServiceStatusTest, Validation) {
  const std::string invalid = std::string(kInvalid) + "invalid launcher status response";
  EXPECT_EQ(error_of(Answer::json(200, R"({"available":false,"gameAvailable":true})")), invalid);
  auto with_message = [](const std::string& m) {
    return Answer::json(200,
                        "{\"available\":true,\"gameAvailable\":true,\"message\":\"" + m + "\"}");
  };
  std::string longest;
  for (int i = 0; i < 256; ++i) longest += "\u00e9";
  EXPECT_EQ(error_of(with_message(longest)), "ok");
  EXPECT_EQ(error_of(with_message(longest + "x")), invalid);
  EXPECT_EQ(error_of(with_message("a\\nb")), invalid);
  EXPECT_EQ(error_of(with_message("a\\tb")), invalid);
  EXPECT_EQ(error_of(with_message("a\u0085b")), invalid);
  EXPECT_EQ(error_of(with_message("a\\u007fb")), invalid);
  EXPECT_EQ(error_of(with_message("a\u00a0b")), "ok");
}

TEST_F(ApiServiceStatusTest, BodyBound) {
  const std::string core = R"({"available":true,"gameAvailable":true})";
  EXPECT_EQ(error_of(Answer::json(200, core + std::string(65536 - core.size(), ' '))), "ok");
  EXPECT_EQ(error_of(Answer::json(200, core + std::string(65537 - core.size(), ' '))),
            std::string(kInvalid) + "Login status (GET /api/status) response is too large");
  Answer chunked = Answer::json(200, core + std::string(70000, ' '));
  chunked.mode = Answer::BodyMode::Chunked;
  EXPECT_EQ(error_of(chunked),
            std::string(kInvalid) + "Login status (GET /api/status) response is too large");
  // Without a declared length the bound holds while reading, to the byte.
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    Answer undeclared = Answer::json(200, core + std::string(size - core.size(), ' '));
    undeclared.mode = Answer::BodyMode::Chunked;
    EXPECT_EQ(error_of(undeclared, /*patient=*/true), size == 65536 ? "ok" : kTooLarge);
  }
}

// The Content-Length of a 200 or 503 is judged before the body: a declared length over the bound is
// too large without a byte of the body being read. A value that does not read as a length counts
// as none, and the body is then read as the HTTP client frames it. Each answer below sends the
// status record (or the first `sent` bytes of it) and then drops the connection.
TEST_F(ApiServiceStatusTest, DeclaredLengthIsJudgedBeforeTheBody) {
  struct Row {
    std::string content_length;
    std::size_t sent;      // bytes of the body sent before the connection drops
    std::string expected;  // "ok" or the error's text
  };
  const Row rows[] = {
      // Over the bound: refused however little follows.
      {"65537", 16, kTooLarge},
      {"+65537", 16, kTooLarge},
      {"0000065537", 16, kTooLarge},
      {"4294967295", kCore.size(), kTooLarge},
      // Not a length: counted as absent, so the body is read and falls short of what the HTTP
      // client frames (the number it reads in the value), or is refused with the head.
      {"4294967296", kCore.size(), kInterrupted},
      {"65537x", kCore.size(), kInterrupted},
      {"65 537", kCore.size(), kInterrupted},
      {"65537\x7f", kCore.size(), kInterrupted},
      {"65537\xc2\xb9", kCore.size(), kInterrupted},
      {"+", kCore.size(), kInterrupted},
      {"++65537", kCore.size(), kInterrupted},
      // Too large for the HTTP client as well: the body ends with the connection and is read.
      {"99999999999999999999", kCore.size(), "ok"},
      // Within the bound.
      {"+" + std::to_string(kCore.size()), kCore.size(), "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("Content-Length: " + row.content_length);
    Answer answer = Answer::json(200, kCore + std::string(64, ' '));
    answer.content_length = row.content_length;
    answer.mode = Answer::BodyMode::CutOff;
    answer.cut_after = row.sent;
    EXPECT_EQ(error_of(answer, /*patient=*/true), row.expected);
  }
  Answer at_bound = Answer::json(503, kCore + std::string(65536 - kCore.size(), ' '));
  at_bound.content_length = "65536";
  EXPECT_EQ(error_of(at_bound, /*patient=*/true), "ok");
}

// A repeated Content-Length: the pre-check judges the first value, and the HTTP client frames the
// body by the last one. Each answer sends the status record and then drops the connection.
TEST_F(ApiServiceStatusTest, RepeatedDeclaredLengthIsJudgedByTheFirst) {
  const std::string exact = std::to_string(kCore.size());
  struct Row {
    std::string first, second;
    std::string expected;
  };
  const Row rows[] = {
      // The first over the bound: refused before the body.
      {"65537", exact, kTooLarge},
      // The first within the bound: the body is read as far as the last declares.
      {exact, "65537", kInterrupted},
      {"100", exact, "ok"},
      {exact, exact, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("Content-Length: " + row.first + ", then " + row.second);
    Answer answer = Answer::json(200, kCore);
    answer.content_length = row.first;
    answer.headers.emplace_back("Content-Length", row.second);
    answer.mode = Answer::BodyMode::CutOff;
    answer.cut_after = kCore.size();
    EXPECT_EQ(error_of(answer, /*patient=*/true), row.expected);
  }
}

// "At once": the rest of the body is held at a gate that opens only once the request has answered,
// with the connection open and silent; a request that waited for the body would not answer.
TEST_F(ApiServiceStatusTest, DeclaredOversizeBodyIsRefusedWhileTheRestIsHeld) {
  ApiClient client = patient_client();
  std::future<Result<LauncherStatus, ApiError>> asked;
  test_service::ScopedGate rest(service(), "status-body-rest");
  Answer answer = Answer::json(503, kCore + std::string(64, ' '));
  answer.content_length = "65537";
  answer.mode = Answer::BodyMode::CutOff;
  answer.cut_after = 16;
  answer.body_gate = rest.name();
  answer.body_gate_after = 16;
  service().script("GET", "/api/status", std::move(answer));
  asked = std::async(std::launch::async, [&client] { return request_launcher_status(client); });
  ASSERT_EQ(asked.wait_for(std::chrono::minutes(2)), std::future_status::ready)
      << "the request waited for a body it had to refuse by its declared length";
  auto result = asked.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()), kTooLarge);
  rest.open();
}

}  // namespace
}  // namespace qelvo::api::testing
