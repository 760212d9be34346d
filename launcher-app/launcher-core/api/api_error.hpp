// The error vocabulary of every launcher API call: the ten operations with their display names,
// why a transfer could not be completed, and `ApiError` with its fixed texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelvo::api {

enum class ApiOperation : std::uint8_t {
  LoginStatus = 0,
  LoginSession = 1,
  LoginSessionRefresh = 2,
  LoginCurrentSession = 3,
  LoginPlayTicket = 4,
  ContentManifest = 5,
  ContentSignature = 6,
  UpdateManifest = 7,
  UpdateSignature = 8,
  UpdateArchive = 9,
};

// "Login status (GET /api/status)", ...
std::string_view api_operation_name(ApiOperation operation);

// The standard reason phrase of an HTTP status code, or empty when it has none.
std::string_view http_reason_phrase(std::uint16_t status);
// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string format_http_status(std::uint16_t status);

struct TransportFailure {
  enum class Kind : std::uint8_t {
    ConnectionFailed = 0,
    TimedOut = 1,
    TransferInterrupted = 2,
    Http = 3,
  };
  Kind kind = Kind::ConnectionFailed;
  std::uint16_t status = 0;  // only for Http

  static TransportFailure connection_failed() { return {Kind::ConnectionFailed, 0}; }
  static TransportFailure timed_out() { return {Kind::TimedOut, 0}; }
  static TransportFailure transfer_interrupted() { return {Kind::TransferInterrupted, 0}; }
  static TransportFailure http(std::uint16_t status) { return {Kind::Http, status}; }
  bool operator==(const TransportFailure&) const = default;
};

std::string format_transport_failure(const TransportFailure& failure);

class ApiError {
 public:
  enum class Kind : std::uint8_t {
    InvalidCredentials = 0,
    RetainedSessionInvalid = 1,
    PasswordResetRequired = 2,
    Unavailable = 3,
    InvalidResponse = 4,
    HttpsRequired = 5,
    Network = 6,
  };

  static ApiError invalid_credentials() { return ApiError(Kind::InvalidCredentials); }
  static ApiError retained_session_invalid() { return ApiError(Kind::RetainedSessionInvalid); }
  static ApiError password_reset_required() { return ApiError(Kind::PasswordResetRequired); }
  static ApiError unavailable(ApiOperation operation, TransportFailure failure,
                              std::uint32_t attempts);
  static ApiError invalid_response(std::string text);
  static ApiError https_required() { return ApiError(Kind::HttpsRequired); }
  // `description` is the HTTP client's description of its failure.
  static ApiError network(std::string description);

  Kind kind() const { return kind_; }
  // Unavailable only.
  ApiOperation operation() const { return operation_; }
  const TransportFailure& failure() const { return failure_; }
  std::uint32_t attempts() const { return attempts_; }
  // InvalidResponse: the inner text; Network: the HTTP client's description.
  const std::string& detail() const { return detail_; }

  // The display text.
  std::string text() const;
  bool operator==(const ApiError&) const = default;

 private:
  explicit ApiError(Kind kind) : kind_(kind) {}
  Kind kind_;
  ApiOperation operation_ = ApiOperation::LoginStatus;
  TransportFailure failure_{};
  std::uint32_t attempts_ = 0;
  std::string detail_;
};

inline std::string format_api_error(const ApiError& error) { return error.text(); }

// The texts that several requests share.
// "{operation} returned HTTP {status}"
ApiError returned_http(ApiOperation operation, std::uint16_t status);
// The rule for a status that a request's own table does not cover: 500 to 599 are Unavailable
// (Http, 1 attempt), everything else InvalidResponse("{} returned HTTP {}").
ApiError unexpected_status(ApiOperation operation, std::uint16_t status);

}  // namespace qelvo::api
