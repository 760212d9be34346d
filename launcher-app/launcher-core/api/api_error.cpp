/*
 * Builds the launcher API's errors and renders them as text for people to read. The factory
 * functions fill only the members their kind uses, and text() later picks the wording by kind and
 * reads those same members. Operation names, HTTP reason phrases and transport descriptions are
 * small lookups that text() and the status helpers combine into one sentence. unexpected_status
 * decides whether a status counts as an outage or as a wrong answer.
 */
#include "launcher-core/api/api_error.hpp"

namespace qelvo::api {

// The names are string literals, so the returned view never dangles. They are placed at the front
// of a sentence, as in "Login status (GET /api/status) is unavailable", so a new name must read
// well there.
std::string_view api_operation_name(ApiOperation operation) {
  switch (operation) {
    case ApiOperation::LoginStatus:
      return "Login status (GET /api/status)";
    case ApiOperation::LoginSession:
      return "Login session (POST /api/sessions)";
    case ApiOperation::LoginSessionRefresh:
      return "Login session refresh (POST /api/sessions/refresh)";
    case ApiOperation::LoginCurrentSession:
      return "Login current session (DELETE /api/sessions/current)";
    case ApiOperation::LoginPlayTicket:
      return "Login play ticket (POST /api/launch-tickets)";
    case ApiOperation::ContentManifest:
      return "Login content manifest (GET /content/manifest)";
    case ApiOperation::ContentSignature:
      return "Login content signature (GET /content/manifest.minisig)";
    case ApiOperation::UpdateManifest:
      return "launcher update manifest (GET /update/manifest)";
    case ApiOperation::UpdateSignature:
      return "launcher update signature (GET /update/manifest.minisig)";
    case ApiOperation::UpdateArchive:
      return "launcher update archive (GET /update/<archive>)";
  }
  // Reached only by a value that matches no enumerator above. With no default label, a compiler
  // can warn when a new operation is left out of the switch.
  return "launcher API operation";
}

// An unlisted code, such as 306 or 599, gives an empty view, which format_http_status takes as the
// sign to print its placeholder.
std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Pads to three digits and always adds a phrase: 404 becomes "404 Not Found", 599 becomes "599
// <unknown status code>" and 7 becomes "007 <unknown status code>".
std::string format_http_status(std::uint16_t status) {
  std::string digits = std::to_string(status);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  std::string_view reason = http_reason_phrase(status);
  return digits + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

// The status member is read only for the Http kind; for the other kinds it has no influence on the
// text.
std::string format_transport_failure(const TransportFailure& failure) {
  switch (failure.kind) {
    case TransportFailure::Kind::ConnectionFailed:
      return "connection failed";
    case TransportFailure::Kind::TimedOut:
      return "request timed out";
    case TransportFailure::Kind::TransferInterrupted:
      return "response transfer was interrupted";
    case TransportFailure::Kind::Http:
      return "HTTP " + format_http_status(failure.status);
  }
  return "transport failure";
}

// Sets the three members that text() reads for this kind and leaves detail_ alone. The attempt
// count is the caller's to supply and is printed as given; the classifiers in api_client.cpp pass
// 1.
ApiError ApiError::unavailable(ApiOperation operation, TransportFailure failure,
                               std::uint32_t attempts) {
  ApiError e(Kind::Unavailable);
  e.operation_ = operation;
  e.failure_ = failure;
  e.attempts_ = attempts;
  return e;
}

// The text becomes the tail of a longer sentence, so it should be a bare phrase: "invalid API
// endpoint" is shown as "the Login service returned an invalid response: invalid API endpoint".
ApiError ApiError::invalid_response(std::string text) {
  ApiError e(Kind::InvalidResponse);
  e.detail_ = std::move(text);
  return e;
}

// Shares detail_ with invalid_response; the kind alone decides which prefix text() puts before it.
ApiError ApiError::network(std::string description) {
  ApiError e(Kind::Network);
  e.detail_ = std::move(description);
  return e;
}

// Each case may read only the members its factory filled. A 503 on the play ticket call gives
// "Login play ticket (POST /api/launch-tickets) is unavailable (HTTP 503 Service Unavailable;
// attempts: 1)".
std::string ApiError::text() const {
  switch (kind_) {
    case Kind::InvalidCredentials:
      return "username or password was not accepted";
    case Kind::RetainedSessionInvalid:
      return "the retained session is no longer valid";
    case Kind::PasswordResetRequired:
      return "You must reset your password before you can play.";
    case Kind::Unavailable:
      return std::string(api_operation_name(operation_)) + " is unavailable (" +
             format_transport_failure(failure_) + "; attempts: " + std::to_string(attempts_) + ")";
    case Kind::InvalidResponse:
      return "the Login service returned an invalid response: " + detail_;
    case Kind::HttpsRequired:
      return "the launcher API requires HTTPS";
    case Kind::Network:
      return "network request failed: " + detail_;
  }
  return "launcher API error";
}

// Makes an InvalidResponse error, so the status survives only inside the text and cannot be read
// back as a number.
ApiError returned_http(ApiOperation operation, std::uint16_t status) {
  return ApiError::invalid_response(std::string(api_operation_name(operation)) + " returned HTTP " +
                                    format_http_status(status));
}

// Only 500 to 599 counts as the service being unavailable, and there the status is kept in the
// TransportFailure. Anything else is an invalid response, so a 404 on the content manifest ends in
// "returned HTTP 404 Not Found". Statuses with a meaning of their own, such as 401 and 403 on
// session calls, must be handled before this is called.
ApiError unexpected_status(ApiOperation operation, std::uint16_t status) {
  if (status >= 500 && status <= 599) {
    return ApiError::unavailable(operation, TransportFailure::http(status), 1);
  }
  return returned_http(operation, status);
}

}  // namespace qelvo::api
