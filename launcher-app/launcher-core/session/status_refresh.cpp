// The status refresh and the resumption of the retained session at start-up: both rotate the
// retained session with the service and hand the new session to establishment; they differ in
// what a refusal means.
#include <utility>

#include "launcher-core/session/flow_outcomes.hpp"
#include "launcher-core/session/retained_session.hpp"
#include "launcher-core/session/session_flows.hpp"

namespace qelvo::session {
namespace {

// Marks the check as begun for the stored user name, then asks the service to rotate the stored
// refresh token. `stored` is wiped by its owner.
Result<api::AuthSession, api::ApiError> rotate(const SessionContext& context,
                                               const StoredSession& stored) {
  context.begin_session_check(std::string(stored.username.view()));
  return api::refresh_session_request(context.api, stored.refresh_token);
}

}  // namespace

SessionOutcome run_status_refresh(const SessionContext& context) {
  if (auto recovered = context.recover_client(); !recovered) {
    SessionOutcome o;
    o.error = std::move(recovered).error();
    return o;
  }
  auto loaded = load_retained_session_job(context.credentials);
  if (!loaded) {
    std::string text = std::move(loaded).error();
    SessionOutcome o = signed_out(text);
    o.log.push_back({"retained session load", std::move(text)});
    return o;
  }
  if (!*loaded) return signed_out(std::string(kSignInAgainText));
  const StoredSession stored = std::move(**loaded);

  auto refreshed = rotate(context, stored);
  if (refreshed) return establish_session(context, std::move(refreshed).value());
  const api::ApiError& e = refreshed.error();
  switch (e.kind()) {
    case api::ApiError::Kind::RetainedSessionInvalid:
      return session_expired(context);
    case api::ApiError::Kind::PasswordResetRequired:
      return cleanup_password_reset_session(context);
    default: {
      SessionOutcome o = maintenance_for_api_error(e);
      o.log.push_back({"retained session refresh", o.maintenance_message});
      return o;
    }
  }
}

SessionOutcome restore_retained_session(const SessionContext& context) {
  auto loaded = load_retained_session_job(context.credentials);
  if (!loaded) {
    SessionOutcome o;
    o.error = std::move(loaded).error();
    return o;
  }
  if (!*loaded) return SessionOutcome{};
  const StoredSession stored = std::move(**loaded);

  auto refreshed = rotate(context, stored);
  if (refreshed) return establish_session(context, std::move(refreshed).value());
  const api::ApiError& e = refreshed.error();
  switch (e.kind()) {
    case api::ApiError::Kind::PasswordResetRequired: {
      SessionOutcome o = cleanup_password_reset_session(context);
      o.error.reset();
      return o;
    }
    case api::ApiError::Kind::RetainedSessionInvalid: {
      SessionOutcome o = signed_out(std::nullopt);
      context.apply_now(o);
      if (auto forgotten = forget_retained_session(context.credentials); !forgotten) {
        o.error = std::move(forgotten).error();
      }
      return o;
    }
    default:
      return maintenance(e.text(), e.kind() == api::ApiError::Kind::Unavailable, std::nullopt);
  }
}

}  // namespace qelvo::session
