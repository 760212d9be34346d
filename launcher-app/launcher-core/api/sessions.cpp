#include "launcher-core/api/sessions.hpp"

#include <array>

#include "launcher-core/api/text_rules.hpp"
#include "platform/base/json.hpp"

namespace qelvo::api {
namespace {

Err<ApiError> fail(ApiError e) { return err(std::move(e)); }

// Sends a POST or DELETE to a fixed path of the API with the session's body plan.
Result<Exchange, ApiError> send_session_request(
    const ApiClient& client, std::string_view path, HttpRequest request, ApiOperation operation,
    const std::function<BodyPlan(const ResponseHead&)>& plan) {
  auto endpoint = api_endpoint_url(client.base_url(), path);
  if (!endpoint) return fail(std::move(endpoint).error());
  request.url = endpoint->serialized;
  Exchange response = exchange(client.json_client(), request, plan);
  if (!response.head_received) return fail(classify_session_error(*response.failure, operation));
  return response;
}

Result<AuthSession, ApiError> checked_session(const Exchange& response, ApiOperation operation) {
  auto session = read_auth_session(response, operation);
  if (!session) return session;
  auto valid = validate_auth_session(*session);
  if (!valid) return fail(std::move(valid).error());  // the session is wiped as it goes
  return session;
}

}  // namespace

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
  if (this != &other) {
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

void encode_sign_in_body(HttpRequest& request, std::string_view username,
                         const SecretString& password) {
  SecretString body("{\"username\":");
  append_json_string(body, username);
  body.append(",\"password\":");
  append_json_string(body, password.view());
  body.append("}");
  request.body = std::move(body);
  request.has_body = true;
  request.headers.emplace_back("Content-Type: application/json");
}

BodyPlan auth_session_body_plan(const ResponseHead& head) {
  if (head.status == 401 || head.status == 403) return error_body_plan(head);
  if (head.status >= 200 && head.status <= 299) return BodyPlan{true, kJsonBodyLimit};
  return BodyPlan{false, 0};
}

Result<AuthSession, ApiError> read_auth_session(const Exchange& response, ApiOperation operation) {
  const std::uint16_t status = response.head.status;
  if (status == 401 || status == 403) return fail(read_error_body(response));
  if (status < 200 || status > 299) return fail(unexpected_status(operation, status));
  if (response.failure) return fail(classify_session_error(*response.failure, operation));
  if (!response.body_complete) {
    return fail(classify_session_error(HttpFailure{HttpFailure::Kind::Body}, operation));
  }
  auto value = json::parse(response.body);
  if (!value) return fail(classify_session_error(HttpFailure::decode(), operation));
  AuthSession session;
  auto text_field = [](std::string& out) {
    return [&out](const json::Value& v) -> std::optional<json::Error> {
      auto s = json::read_string(v);
      if (!s) return s.error();
      out = std::move(s).value();
      return std::nullopt;
    };
  };
  auto secret_field = [](SecretString& out) {
    return [&out](const json::Value& v) -> std::optional<json::Error> {
      auto s = json::read_secret(v);
      if (!s) return s.error();
      out = std::move(s).value();
      return std::nullopt;
    };
  };
  const std::array<json::Field, 5> fields = {
      json::Field{"username", text_field(session.username)},
      json::Field{"accessToken", secret_field(session.access_token)},
      json::Field{"refreshToken", secret_field(session.refresh_token)},
      json::Field{"accessTokenExpiresAt", text_field(session.access_token_expires_at)},
      json::Field{"refreshTokenExpiresAt", text_field(session.refresh_token_expires_at)},
  };
  if (json::read_record(*value, "AuthSession", fields, /*deny_unknown=*/false)) {
    return fail(classify_session_error(HttpFailure::decode(), operation));
  }
  return session;
}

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
                                         if (head.status == 401) return BodyPlan{false, 0};
                                         return auth_session_body_plan(head);
                                       });
  if (!response) return fail(std::move(response).error());
  if (response->head.status == 401) return fail(ApiError::invalid_credentials());
  return checked_session(*response, ApiOperation::LoginSession);
}

Result<AuthSession, ApiError> refresh_session_request(const ApiClient& client,
                                                      const SecretString& refresh_token,
                                                      const std::atomic<bool>* cancel) {
  if (refresh_token.empty()) return fail(ApiError::retained_session_invalid());
  HttpRequest request;
  request.method = "POST";
  request.cancel = cancel;
  SecretString body("{\"refreshToken\":");
  append_json_string(body, refresh_token.view());
  body.append("}");
  request.body = std::move(body);
  request.has_body = true;
  request.headers.emplace_back("Content-Type: application/json");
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
  if ((status >= 200 && status <= 299) || status == 401) return ok_unit;
  return fail(unexpected_status(ApiOperation::LoginCurrentSession, status));
}

}  // namespace qelvo::api
