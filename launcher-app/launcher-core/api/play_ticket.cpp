/*
 * Obtains a play ticket with a bearer-authenticated POST and returns it only once its values have
 * been checked. The answer of send_session_request is read member by member into a PlayTicket,
 * which validate_play_ticket then accepts or refuses. A failure at any of these stages reaches the
 * caller as an ApiError, so a partly filled ticket is not returned.
 */
#include "launcher-core/api/play_ticket.hpp"

#include <array>

#include "launcher-core/api/text_rules.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"

namespace qelvo::api {
namespace {

Err<ApiError> fail(ApiError e) { return err(std::move(e)); }

constexpr ApiOperation kOperation = ApiOperation::LoginPlayTicket;

}  // namespace

// An emptied ticket no longer passes validate_play_ticket, which needs a name of at least one
// scalar value.
void drop_play_ticket(PlayTicket& ticket) {
  ticket.username.clear();
  ticket.ticket.clear();
  ticket.expires_at.clear();
}

Status<ApiError> validate_play_ticket(const PlayTicket& ticket,
                                      std::chrono::system_clock::time_point now) {
  // The length must be tested for presence before it is dereferenced, so the order of the
  // conditions matters. Both bounds are inclusive and count scalar values, not bytes: 32 two-byte
  // letters take 64 bytes and still fit.
  auto name_length = count_scalar_values(ticket.username.view());
  bool ok = name_length && *name_length >= 1 && *name_length <= 32 &&
            is_lower_hex64(ticket.ticket.view()) &&
            parse_token_expiry(ticket.expires_at.view(), now);
  // All the checks share one text, so the error does not tell which value was refused.
  if (!ok) return fail(ApiError::invalid_response("invalid play ticket response"));
  return ok_unit;
}

Result<PlayTicket, ApiError> play_ticket_request(const ApiClient& client,
                                                 const SecretString& access_token,
                                                 const std::atomic<bool>* cancel) {
  // has_body stays false here, and for such a POST HttpClient::send sets a body size of 0 and
  // suppresses Content-Type.
  HttpRequest request;
  request.method = "POST";
  request.cancel = cancel;
  request.sensitive_headers.push_back(bearer_header(access_token));
  auto response = send_session_request(client, "/api/launch-tickets", std::move(request),
                                       kOperation, &json_record_body_plan);
  if (!response) return fail(std::move(response).error());
  PlayTicket ticket;
  // The fields write into the ticket's members, so the ticket has to be declared before them and
  // outlive the read.
  const std::array<json::Field, 3> fields = {
      json::json_field("username", ticket.username, json::read_secret),
      json::json_field("ticket", ticket.ticket, json::read_secret),
      json::json_field("expiresAt", ticket.expires_at, json::read_secret),
  };
  auto read = read_json_record_answer(*response, kOperation, "PlayTicket", fields);
  if (!read) return fail(std::move(read).error());
  auto valid = validate_play_ticket(ticket);
  if (!valid) return fail(std::move(valid).error());  // the ticket is wiped as it goes
  return ticket;
}

}  // namespace qelvo::api
