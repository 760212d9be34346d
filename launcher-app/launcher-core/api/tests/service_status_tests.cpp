#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api_test_support.hpp"
#include "launcher-core/api/service_status.hpp"

namespace qelvo::api::testing {
namespace {

constexpr const char* kInvalid = "the Login service returned an invalid response: ";

class ApiServiceStatusTest : public ServiceTest {
 protected:
  Result<LauncherStatus, ApiError> ask(Answer answer) {
    service().script("GET", "/api/status", std::move(answer));
    ApiClient client = make_client();
    auto result = request_launcher_status(client);
    if (!result) text_of(result.error());
    return result;
  }
  std::string error_of(Answer answer) {
    auto result = ask(std::move(answer));
    return result ? "ok" : result.error().text();
  }
};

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
}

}  // namespace
}  // namespace qelvo::api::testing
