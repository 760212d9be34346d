// The requests that create, renew and end a session with the service: sign-in, refresh with
// refresh-token rotation, and sign-out, with the reading and checking of the session they answer.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "launcher-core/api/api_client.hpp"
#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::api {

// The signed-in session. Every member is overwritten with zeros when the record is dropped.
struct AuthSession {
  AuthSession() = default;
  AuthSession(AuthSession&& other) noexcept;
  AuthSession& operator=(AuthSession&& other) noexcept;
  AuthSession(const AuthSession&) = delete;
  AuthSession& operator=(const AuthSession&) = delete;
  ~AuthSession();

  std::string username;
  SecretString access_token;
  SecretString refresh_token;
  std::string access_token_expires_at;   // RFC 3339, as received
  std::string refresh_token_expires_at;  // RFC 3339, as received
};

// Sign-in. The user name comes trimmed, the password exactly as typed. An empty user name or
// password, a user name over 32 characters or a password over 256 UTF-16 units is refused without
// a request (InvalidCredentials).
Result<AuthSession, ApiError> sign_in_request(const ApiClient& client, std::string_view username,
                                              const SecretString& password,
                                              const std::atomic<bool>* cancel = nullptr);

// Refresh: the answer carries a new refresh token, which the caller stores in place of the old one.
Result<AuthSession, ApiError> refresh_session_request(const ApiClient& client,
                                                      const SecretString& refresh_token,
                                                      const std::atomic<bool>* cancel = nullptr);

// Sign-out: 200 to 299 and 401 are success.
Status<ApiError> sign_out_request(const ApiClient& client, const SecretString& access_token,
                                  const std::atomic<bool>* cancel = nullptr);

// The body plan of a sign-in or refresh answer.
BodyPlan auth_session_body_plan(const ResponseHead& head);
// Reads the answer of a sign-in or refresh (unchecked).
Result<AuthSession, ApiError> read_auth_session(const Exchange& response, ApiOperation operation);
// "invalid session response" unless the user name, both tokens and both expiries pass.
Status<ApiError> validate_auth_session(
    const AuthSession& session,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// {"username":...,"password":...} with its Content-Type, into the request.
void encode_sign_in_body(HttpRequest& request, std::string_view username,
                         const SecretString& password);

}  // namespace qelvo::api
