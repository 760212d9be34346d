#include "launcher-core/api/play_ticket.hpp"

#include <array>

#include "launcher-core/api/text_rules.hpp"
#include "platform/base/json.hpp"

namespace qelvo::api {
namespace {

Err<ApiError> fail(ApiError e) { return err(std::move(e)); }

constexpr ApiOperation kOperation = ApiOperation::LoginPlayTicket;

}  // namespace

void drop_play_ticket(PlayTicket& ticket) {
  ticket.username.clear();
  ticket.ticket.clear();
  ticket.expires_at.clear();
}

Status<ApiError> validate_play_ticket(const PlayTicket& ticket,
                                      std::chrono::system_clock::time_point now) {
  auto name_length = count_scalar_values(ticket.username.view());
  bool ok = name_length && *name_length >= 1 && *name_length <= 32 &&
            is_lower_hex64(ticket.ticket.view()) &&
            parse_token_expiry(ticket.expires_at.view(), now);
  if (!ok) return fail(ApiError::invalid_response("invalid play ticket response"));
  return ok_unit;
}

Result<PlayTicket, ApiError> play_ticket_request(const ApiClient& client,
                                                 const SecretString& access_token,
                                                 const std::atomic<bool>* cancel) {
  auto endpoint = api_endpoint_url(client.base_url(), "/api/launch-tickets");
  if (!endpoint) return fail(std::move(endpoint).error());
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint->serialized;
  request.cancel = cancel;
  request.sensitive_headers.push_back(bearer_header(access_token));
  Exchange response =
      exchange(client.json_client(), request, [](const ResponseHead& head) -> BodyPlan {
        if (head.status == 401 || head.status == 403) return error_body_plan(head);
        if (head.status >= 200 && head.status <= 299) return BodyPlan{true, kJsonBodyLimit};
        return BodyPlan{false, 0};
      });
  if (!response.head_received) return fail(classify_session_error(*response.failure, kOperation));

  const std::uint16_t status = response.head.status;
  if (status == 401 || status == 403) return fail(read_error_body(response));
  if (status < 200 || status > 299) return fail(unexpected_status(kOperation, status));
  if (response.failure) return fail(classify_session_error(*response.failure, kOperation));
  if (!response.body_complete) {
    return fail(classify_session_error(HttpFailure{HttpFailure::Kind::Body}, kOperation));
  }

  auto value = json::parse(response.body);
  if (!value) return fail(classify_session_error(HttpFailure::decode(), kOperation));
  PlayTicket ticket;
  auto secret_field = [](SecretString& out) {
    return [&out](const json::Value& v) -> std::optional<json::Error> {
      auto s = json::read_secret(v);
      if (!s) return s.error();
      out = std::move(s).value();
      return std::nullopt;
    };
  };
  const std::array<json::Field, 3> fields = {
      json::Field{"username", secret_field(ticket.username)},
      json::Field{"ticket", secret_field(ticket.ticket)},
      json::Field{"expiresAt", secret_field(ticket.expires_at)},
  };
  if (json::read_record(*value, "PlayTicket", fields, /*deny_unknown=*/false)) {
    return fail(classify_session_error(HttpFailure::decode(), kOperation));
  }
  auto valid = validate_play_ticket(ticket);
  if (!valid) return fail(std::move(valid).error());  // the ticket is wiped as it goes
  return ticket;
}

}  // namespace qelvo::api
