/*
 * Pins the wording of API errors and the rules that sort failures into them. Each input is built
 * in memory, so no case here contacts a service. The texts nest: an operation's display name and a
 * transport failure's text both appear inside an "is unavailable" message, so a change to either
 * one breaks several tests. HTTP client failures are checked first for their own descriptions,
 * then for the API error that the two classifiers turn them into. Error texts read through text_of
 * are also recorded for the secret scan.
 */
#include <gtest/gtest.h>

#include "api_test_support.hpp"
#include "launcher-core/api/api_client.hpp"
#include "launcher-core/api/api_error.hpp"
#include "launcher-core/api/http_client.hpp"

namespace qelvo::api::testing {
namespace {

TEST(ApiOperationTest, DisplayNames) {
  const std::pair<ApiOperation, const char*> table[] = {
      {ApiOperation::LoginStatus, "Login status (GET /api/status)"},
      {ApiOperation::LoginSession, "Login session (POST /api/sessions)"},
      {ApiOperation::LoginSessionRefresh, "Login session refresh (POST /api/sessions/refresh)"},
      {ApiOperation::LoginCurrentSession, "Login current session (DELETE /api/sessions/current)"},
      {ApiOperation::LoginPlayTicket, "Login play ticket (POST /api/launch-tickets)"},
      {ApiOperation::ContentManifest, "Login content manifest (GET /content/manifest)"},
      {ApiOperation::ContentSignature, "Login content signature (GET /content/manifest.minisig)"},
      {ApiOperation::UpdateManifest, "launcher update manifest (GET /update/manifest)"},
      {ApiOperation::UpdateSignature, "launcher update signature (GET /update/manifest.minisig)"},
      {ApiOperation::UpdateArchive, "launcher update archive (GET /update/<archive>)"},
  };
  // Rows must stand in the order of the enum's numeric values, which start at 0 without gaps:
  // LoginPlayTicket is the fifth row, so its value must be 4. Moving or inserting an enumerator
  // fails here. The loop runs over the table, so a new operation is checked once it has a row of
  // its own.
  std::uint8_t code = 0;
  for (const auto& [op, name] : table) {
    EXPECT_EQ(static_cast<std::uint8_t>(op), code++);
    EXPECT_EQ(api_operation_name(op), name);
  }
}

TEST(ApiTransportFailureTest, Texts) {
  EXPECT_EQ(format_transport_failure(TransportFailure::connection_failed()), "connection failed");
  EXPECT_EQ(format_transport_failure(TransportFailure::timed_out()), "request timed out");
  EXPECT_EQ(format_transport_failure(TransportFailure::transfer_interrupted()),
            "response transfer was interrupted");
  EXPECT_EQ(format_transport_failure(TransportFailure::http(503)), "HTTP 503 Service Unavailable");
  // 599 has no standard reason phrase, so a placeholder takes its place and the text keeps its
  // number-then-phrase shape.
  EXPECT_EQ(format_transport_failure(TransportFailure::http(599)),
            "HTTP 599 <unknown status code>");
  EXPECT_EQ(format_transport_failure(TransportFailure::http(404)), "HTTP 404 Not Found");
}

TEST(ApiErrorTest, Texts) {
  EXPECT_EQ(text_of(ApiError::invalid_credentials()), "username or password was not accepted");
  EXPECT_EQ(text_of(ApiError::retained_session_invalid()),
            "the retained session is no longer valid");
  EXPECT_EQ(text_of(ApiError::password_reset_required()),
            "You must reset your password before you can play.");
  // The last argument is the attempt count, printed as given: 1 here, 2 in the next case. The
  // failure's own text goes in front of it inside the parentheses.
  EXPECT_EQ(
      text_of(ApiError::unavailable(ApiOperation::LoginStatus, TransportFailure::timed_out(), 1)),
      "Login status (GET /api/status) is unavailable (request timed out; attempts: 1)");
  EXPECT_EQ(
      text_of(ApiError::unavailable(ApiOperation::ContentManifest, TransportFailure::http(503), 2)),
      "Login content manifest (GET /content/manifest) is unavailable (HTTP 503 Service "
      "Unavailable; attempts: 2)");
  EXPECT_EQ(text_of(ApiError::invalid_response("invalid API endpoint")),
            "the Login service returned an invalid response: invalid API endpoint");
  EXPECT_EQ(text_of(ApiError::https_required()), "the launcher API requires HTTPS");
  EXPECT_EQ(text_of(ApiError::network("error decoding response body")),
            "network request failed: error decoding response body");
  EXPECT_EQ(format_api_error(ApiError::https_required()), "the launcher API requires HTTPS");
}

// The status picks the kind of error. The 5xx cases (503, 599) become unavailable with one
// attempt, while 301, 404 and 409 become an invalid response that names the operation and the
// status.
TEST(ApiErrorTest, UnexpectedStatusRule) {
  EXPECT_EQ(text_of(unexpected_status(ApiOperation::LoginSession, 409)),
            "the Login service returned an invalid response: Login session (POST /api/sessions) "
            "returned HTTP 409 Conflict");
  EXPECT_EQ(text_of(unexpected_status(ApiOperation::LoginPlayTicket, 404)),
            "the Login service returned an invalid response: Login play ticket (POST "
            "/api/launch-tickets) returned HTTP 404 Not Found");
  auto e = unexpected_status(ApiOperation::LoginStatus, 503);
  EXPECT_EQ(e.kind(), ApiError::Kind::Unavailable);
  EXPECT_EQ(e.failure(), TransportFailure::http(503));
  EXPECT_EQ(e.attempts(), 1u);
  EXPECT_EQ(text_of(unexpected_status(ApiOperation::LoginStatus, 599)),
            "Login status (GET /api/status) is unavailable (HTTP 599 <unknown status code>; "
            "attempts: 1)");
  EXPECT_EQ(text_of(unexpected_status(ApiOperation::LoginStatus, 301)),
            "the Login service returned an invalid response: Login status (GET /api/status) "
            "returned HTTP 301 Moved Permanently");
}

TEST(ApiHttpFailureTest, Descriptions) {
  HttpFailure send{HttpFailure::Kind::Request};
  send.url = "https://127.0.0.1:1/api/status";
  EXPECT_EQ(send.description(), "error sending request for url (https://127.0.0.1:1/api/status)");
  EXPECT_EQ(HttpFailure::decode().description(), "error decoding response body");
  HttpFailure body{HttpFailure::Kind::Body};
  EXPECT_EQ(body.description(), "request or response body error");
  HttpFailure status{HttpFailure::Kind::Status};
  // One object serves both cases. The status alone switches the wording: 404 gives "client error",
  // 502 gives "server error".
  status.status = 404;
  EXPECT_EQ(status.description(), "HTTP status client error (404 Not Found)");
  status.status = 502;
  EXPECT_EQ(status.description(), "HTTP status server error (502 Bad Gateway)");
  EXPECT_EQ(HttpFailure{HttpFailure::Kind::Builder}.description(), "builder error");
  EXPECT_EQ(HttpFailure{HttpFailure::Kind::Redirect}.description(), "error following redirect");
  EXPECT_EQ(HttpFailure{HttpFailure::Kind::Upgrade}.description(), "error upgrading connection");
}

TEST(ApiClassifyTest, RequestAndSessionRules) {
  // On its own, the Body kind would give an interrupted transfer and connect_failed a failed
  // connection. Setting both beside timed_out proves that the time-out is tested before either.
  HttpFailure timeout{HttpFailure::Kind::Body};
  timeout.timed_out = true;
  timeout.connect_failed = true;  // a time-out wins over everything else
  // Has the same kind as the plain send failure below, so the flag alone must account for the
  // different result.
  HttpFailure connect{HttpFailure::Kind::Request};
  connect.connect_failed = true;
  HttpFailure send{HttpFailure::Kind::Request};
  send.url = "https://127.0.0.1:1/x";
  HttpFailure builder{HttpFailure::Kind::Builder};

  const auto op = ApiOperation::LoginStatus;
  EXPECT_EQ(classify_request_error(timeout, op),
            ApiError::unavailable(op, TransportFailure::timed_out(), 1));
  EXPECT_EQ(classify_request_error(connect, op),
            ApiError::unavailable(op, TransportFailure::connection_failed(), 1));
  // With neither flag set, the kind decides: Request, Body and decode failures all count as an
  // interrupted transfer, and the URL is left out of the result.
  EXPECT_EQ(classify_request_error(send, op),
            ApiError::unavailable(op, TransportFailure::transfer_interrupted(), 1));
  EXPECT_EQ(classify_request_error(HttpFailure{HttpFailure::Kind::Body}, op),
            ApiError::unavailable(op, TransportFailure::transfer_interrupted(), 1));
  EXPECT_EQ(classify_request_error(HttpFailure::decode(), op),
            ApiError::unavailable(op, TransportFailure::transfer_interrupted(), 1));
  // A Builder failure is not reported as unavailable; it becomes a network error that carries the
  // failure's description.
  EXPECT_EQ(text_of(classify_request_error(builder, op)), "network request failed: builder error");

  const auto sop = ApiOperation::LoginSession;
  // The session rule agrees with the request rule on the two flags and differs after them.
  EXPECT_EQ(classify_session_error(timeout, sop),
            ApiError::unavailable(sop, TransportFailure::timed_out(), 1));
  EXPECT_EQ(classify_session_error(connect, sop),
            ApiError::unavailable(sop, TransportFailure::connection_failed(), 1));
  // The same send failure that was an interrupted transfer above is a network error here, and its
  // description, URL included, reaches the text. A decode failure changes in the same way, so
  // swapping the two classifiers would fail these cases.
  EXPECT_EQ(text_of(classify_session_error(send, sop)),
            "network request failed: error sending request for url (https://127.0.0.1:1/x)");
  EXPECT_EQ(text_of(classify_session_error(HttpFailure::decode(), sop)),
            "network request failed: error decoding response body");
}

}  // namespace
}  // namespace qelvo::api::testing
