/*
 * Creates, renews and ends a session over HTTP, and turns the JSON answers into a checked
 * AuthSession. Sign-in and refresh build their body in a SecretString and send it with a body plan
 * that decides from the head what is read. The exchange then goes through read_auth_session and
 * validate_auth_session. Sign-out sends only a bearer header and judges the answer by its status.
 * AuthSession's moves and destructor wipe its plain strings by hand, because std::string does not
 * clear its memory.
 */
#include "launcher-core/api/sessions.hpp"

#include <array>

#include "launcher-core/api/text_rules.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"

namespace qelvo::api {
namespace {

Err<ApiError> fail(ApiError e) { return err(std::move(e)); }

// A JSON request body with its Content-Type.
void set_json_body(HttpRequest& request, SecretString body) {
  request.body = std::move(body);
  request.has_body = true;
  request.headers.emplace_back("Content-Type: application/json");
}

// Joins reading and validation, so that neither request function hands out a session that was
// parsed but not checked. The expiries are judged against the default `now`, the moment of this
// call.
Result<AuthSession, ApiError> checked_session(const Exchange& response, ApiOperation operation) {
  auto session = read_auth_session(response, operation);
  if (!session) return session;
  auto valid = validate_auth_session(*session);
  if (!valid) return fail(std::move(valid).error());  // the session is wiped as it goes
  return session;
}

}  // namespace

// A moved-from std::string may still hold its characters, above all a short one stored inside the
// object itself, so the three plain strings of the source are wiped after the move.
AuthSession::AuthSession(AuthSession&& other) noexcept
    : username(std::move(other.username)),
      access_token(std::move(other.access_token)),
      refresh_token(std::move(other.refresh_token)),
      access_token_expires_at(std::move(other.access_token_expires_at)),
      refresh_token_expires_at(std::move(other.refresh_token_expires_at)) {
  wipe_string(other.username);
  wipe_string(other.access_token_expires_at);
  wipe_string(other.refresh_token_expires_at);
}

AuthSession& AuthSession::operator=(AuthSession&& other) noexcept {
  // Without this test a self-assignment would wipe the three strings and then move the emptied
  // values onto themselves.
  if (this != &other) {
    // The old values go first: move assignment may free or reuse their buffers without clearing
    // them.
    wipe_string(username);
    wipe_string(access_token_expires_at);
    wipe_string(refresh_token_expires_at);
    username = std::move(other.username);
    access_token = std::move(other.access_token);
    refresh_token = std::move(other.refresh_token);
    access_token_expires_at = std::move(other.access_token_expires_at);
    refresh_token_expires_at = std::move(other.refresh_token_expires_at);
    wipe_string(other.username);
    wipe_string(other.access_token_expires_at);
    wipe_string(other.refresh_token_expires_at);
  }
  return *this;
}

AuthSession::~AuthSession() {
  wipe_string(username);
  wipe_string(access_token_expires_at);
  wipe_string(refresh_token_expires_at);
}

// Appends straight into a SecretString, so the password never passes through an ordinary string
// here. append_json_string adds the quotes and escapes: user name ann with password p"w gives
// {"username":"ann","password":"p\"w"}.
void encode_sign_in_body(HttpRequest& request, std::string_view username,
                         const SecretString& password) {
  SecretString body("{\"username\":");
  append_json_string(body, username);
  body.append(",\"password\":");
  append_json_string(body, password.view());
  body.append("}");
  set_json_body(request, std::move(body));
}

BodyPlan auth_session_body_plan(const ResponseHead& head) { return json_record_body_plan(head); }

Result<AuthSession, ApiError> read_auth_session(const Exchange& response, ApiOperation operation) {
  // The fields below write into this local, so it must exist before them and until the read is
  // done. When the read fails, the destructor wipes whatever was already filled in.
  AuthSession session;
  const std::array<json::Field, 5> fields = {
      json::json_field("username", session.username, json::read_string),
      json::json_field("accessToken", session.access_token, json::read_secret),
      json::json_field("refreshToken", session.refresh_token, json::read_secret),
      json::json_field("accessTokenExpiresAt", session.access_token_expires_at, json::read_string),
      json::json_field("refreshTokenExpiresAt", session.refresh_token_expires_at,
                       json::read_string),
  };
  auto read = read_json_record_answer(response, operation, "AuthSession", fields);
  if (!read) return fail(std::move(read).error());
  return session;
}

// Both expiries are compared with the same `now`. A name that cannot be counted has no length and
// fails, as does an empty one; 32 characters pass and 33 do not. All failures share one message,
// so the caller does not learn which member was wrong.
Status<ApiError> validate_auth_session(const AuthSession& session,
                                       std::chrono::system_clock::time_point now) {
  auto name_length = count_scalar_values(session.username);
  bool ok = name_length && *name_length >= 1 && *name_length <= 32 &&
            is_lower_hex64(session.access_token.view()) &&
            is_lower_hex64(session.refresh_token.view()) &&
            parse_token_expiry(session.access_token_expires_at, now) &&
            parse_token_expiry(session.refresh_token_expires_at, now);
  if (!ok) return fail(ApiError::invalid_response("invalid session response"));
  return ok_unit;
}

Result<AuthSession, ApiError> sign_in_request(const ApiClient& client, std::string_view username,
                                              const SecretString& password,
                                              const std::atomic<bool>* cancel) {
  auto name_length = count_scalar_values(username);
  // The two limits count differently: a character beyond U+FFFF is one scalar value in the user
  // name but two UTF-16 units in the password, so 128 of them fill the 256 units. Text that cannot
  // be counted is refused too, with the same error as a 401.
  auto password_units = count_utf16_units(password.view());
  if (username.empty() || password.empty() || !name_length || *name_length > 32 ||
      !password_units || *password_units > 256) {
    return fail(ApiError::invalid_credentials());
  }
  HttpRequest request;
  request.method = "POST";
  request.cancel = cancel;
  encode_sign_in_body(request, username, password);
  auto response = send_session_request(client, "/api/sessions", std::move(request),
                                       ApiOperation::LoginSession, [](const ResponseHead& head) {
                                         // The status alone says that the credentials were wrong,
                                         // so the body of a 401 is not read.
                                         if (head.status == 401) return BodyPlan{false, 0};
                                         return auth_session_body_plan(head);
                                       });
  if (!response) return fail(std::move(response).error());
  // Must come before checked_session, which expects a record and would find no body here.
  if (response->head.status == 401) return fail(ApiError::invalid_credentials());
  return checked_session(*response, ApiOperation::LoginSession);
}

Result<AuthSession, ApiError> refresh_session_request(const ApiClient& client,
                                                      const SecretString& refresh_token,
                                                      const std::atomic<bool>* cancel) {
  // With no token there is nothing to renew, so the caller gets the outcome of an unusable stored
  // session without a request.
  if (refresh_token.empty()) return fail(ApiError::retained_session_invalid());
  HttpRequest request;
  request.method = "POST";
  request.cancel = cancel;
  SecretString body("{\"refreshToken\":");
  append_json_string(body, refresh_token.view());
  body.append("}");
  set_json_body(request, std::move(body));
  auto response = send_session_request(client, "/api/sessions/refresh", std::move(request),
                                       ApiOperation::LoginSessionRefresh, &auth_session_body_plan);
  if (!response) return fail(std::move(response).error());
  return checked_session(*response, ApiOperation::LoginSessionRefresh);
}

Status<ApiError> sign_out_request(const ApiClient& client, const SecretString& access_token,
                                  const std::atomic<bool>* cancel) {
  HttpRequest request;
  request.method = "DELETE";
  request.cancel = cancel;
  request.sensitive_headers.push_back(bearer_header(access_token));
  auto response = send_session_request(client, "/api/sessions/current", std::move(request),
                                       ApiOperation::LoginCurrentSession, [](const ResponseHead&) {
                                         return BodyPlan{false, 0};
                                       });
  if (!response) return fail(std::move(response).error());
  const std::uint16_t status = response->head.status;
  // A 401 means that the service no longer accepts the token, which leaves no session to end. Thus
  // 204 and 401 both succeed, while 302 is reported as unexpected.
  if ((status >= 200 && status <= 299) || status == 401) return ok_unit;
  return fail(unexpected_status(ApiOperation::LoginCurrentSession, status));
}

}  // namespace qelvo::api
