// The play ticket: a short-lived credential the service issues for each start of the game.
#pragma once

#include <atomic>
#include <chrono>

#include "launcher-core/api/api_client.hpp"
#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::api {

// All three members are secret material and are overwritten with zeros when the ticket is dropped.
struct PlayTicket {
  SecretString username;    // the account the ticket was issued to
  SecretString ticket;      // 64 lower-case hexadecimal digits
  SecretString expires_at;  // RFC 3339
};

// POST /api/launch-tickets with the session's access token.
Result<PlayTicket, ApiError> play_ticket_request(const ApiClient& client,
                                                 const SecretString& access_token,
                                                 const std::atomic<bool>* cancel = nullptr);

// "invalid play ticket response" unless the user name, the ticket and its expiry pass.
Status<ApiError> validate_play_ticket(
    const PlayTicket& ticket,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Overwrites the ticket with zeros now (dropping it does the same).
void drop_play_ticket(PlayTicket& ticket);

}  // namespace qelvo::api
