// Answers whose head declares an empty body, on a connection the service then keeps open and
// silent (as a keep-alive server keeps it for the next request): every request that reads a body
// answers with its head, whether the HTTP client frames the body or the request frames it itself.
// The gate of each row opens only once the row has been judged, and the client has the product's
// own time-outs: a request that waited for a body byte would not answer within the row's bound,
// which is far below them. A 401's body is never read, so its rows hold whatever the framing does:
// they are guard rows, which keep a 401 from being read again; the rows of a body that is read
// (403, and the status's 503) are the ones a framing fault fails.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "api_test_support.hpp"
#include "launcher-core/api/play_ticket.hpp"
#include "launcher-core/api/service_status.hpp"
#include "launcher-core/api/sessions.hpp"
#include "launcher-core/api/signed_files.hpp"

namespace qelvo::api::testing {
namespace {

class ApiHeldConnectionTest : public ServiceTest {};

TEST_F(ApiHeldConnectionTest, AnEmptyBodyIsCompleteWithItsHead) {
  const auto outcome = [](const auto& result) { return result ? "ok" : text_of(result.error()); };
  const auto signed_file = [&](const ApiClient& client) {
    return outcome(get_signed_file_with_token(
        client, api_endpoint_url(client.base_url(), "/content/manifest").value().serialized,
        SecretString(secrets().access_token), "application/json", 1048576, true,
        ApiOperation::ContentManifest));
  };
  const std::string retained = ApiError::retained_session_invalid().text();

  struct Row {
    const char* name;
    const char* method;
    const char* path;
    int status;
    std::function<std::string(const ApiClient&)> ask;
    std::string expected;
  };
  const auto sign_in = [&](const ApiClient& client) {
    return outcome(sign_in_request(client, "player", SecretString(secrets().password)));
  };
  const auto refresh = [&](const ApiClient& client) {
    return outcome(refresh_session_request(client, SecretString(secrets().refresh_token)));
  };
  const Row rows[] = {
      // The request frames the body by its Content-Length.
      {"signed file, empty 403", "GET", "/content/manifest", 403, signed_file, retained},
      {"guard: signed file, 401 (body never read)", "GET", "/content/manifest", 401, signed_file,
       retained},
      // The HTTP client frames the body.
      {"sign-in, empty 403", "POST", "/api/sessions", 403, sign_in, retained},
      {"refresh, empty 403", "POST", "/api/sessions/refresh", 403, refresh, retained},
      {"guard: refresh, 401 (body never read)", "POST", "/api/sessions/refresh", 401, refresh,
       retained},
      {"play ticket, empty 403", "POST", "/api/launch-tickets", 403,
       [&](const ApiClient& client) {
         return outcome(play_ticket_request(client, SecretString(secrets().access_token)));
       },
       retained},
      {"status, empty 503", "GET", "/api/status", 503,
       [&](const ApiClient& client) { return outcome(request_launcher_status(client)); },
       "the Login service returned an invalid response: Login status (GET /api/status) returned "
       "invalid JSON"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A client of its own, with the product's time-outs.
    ApiClientOptions options;
    options.trusted_roots = service().ca_pem();
    const ApiClient client =
        new_api_client(url::parse(service().base_url()).value(), std::move(options)).value();
    service().clear_routes();
    std::future<std::string> answered;
    test_service::ScopedGate rest(service(), "empty-body");
    service().script(row.method, row.path, Answer::empty_held_open(row.status, rest.name()));
    answered = std::async(std::launch::async, [&] { return row.ask(client); });
    EXPECT_TRUE(answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
        << "the request waited for a body its head declared empty";
    rest.open();  // the row is judged: a request still waiting for the body ends now
    EXPECT_EQ(answered.get(), row.expected);
  }
}

}  // namespace
}  // namespace qelvo::api::testing
