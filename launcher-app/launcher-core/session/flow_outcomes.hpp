// The outcomes that several session flows end with.
#pragma once

#include <string>

#include "launcher-core/api/api_error.hpp"
#include "launcher-core/session/credential_entry.hpp"
#include "launcher-core/session/session_flows.hpp"
#include "launcher-core/session/session_outcome.hpp"

namespace qelvo::session {

// Signed out with the held token cleared; `error` none answers the snapshot.
SessionOutcome signed_out(std::optional<std::string> error);

// The service no longer accepts the session: signed out (applied at once), then the retained
// session forgotten; the error is "session expired; sign in again", or the deletion's text when it
// failed.
SessionOutcome session_expired(const SessionContext& context);

// Maintenance with `message`; `error` none answers the snapshot.
SessionOutcome maintenance(std::string message, bool auto_retry, std::optional<std::string> error);

// Maintenance with the API error's text as message and error; automatic retry for Unavailable.
SessionOutcome maintenance_for_api_error(const api::ApiError& error);

}  // namespace qelvo::session
