#include "launcher-core/session/flow_outcomes.hpp"

#include <utility>

#include "launcher-core/session/retained_session.hpp"

namespace qelvo::session {

SessionOutcome signed_out(std::optional<std::string> error) {
  SessionOutcome o;
  o.change = StateChange::ResetToSignedOut;
  o.token = HeldTokenChange::Clear;
  o.error = std::move(error);
  return o;
}

SessionOutcome session_expired(const SessionContext& context) {
  SessionOutcome o = signed_out(std::string(kSessionExpiredText));
  context.apply_now(o);
  if (auto forgotten = forget_retained_session(context.credentials); !forgotten) {
    o.error = std::move(forgotten).error();
  }
  return o;
}

SessionOutcome maintenance(std::string message, bool auto_retry, std::optional<std::string> error) {
  SessionOutcome o;
  o.change = StateChange::EnterMaintenance;
  o.maintenance_message = std::move(message);
  o.auto_retry = auto_retry;
  o.error = std::move(error);
  return o;
}

SessionOutcome maintenance_for_api_error(const api::ApiError& error) {
  std::string text = error.text();
  return maintenance(text, error.kind() == api::ApiError::Kind::Unavailable, text);
}

SessionOutcome cleanup_password_reset_session(const SessionContext& context) {
  SessionOutcome o;
  o.change = StateChange::PasswordResetRequired;
  o.token = HeldTokenChange::Clear;
  o.error = api::ApiError::password_reset_required().text();
  context.apply_now(o);
  if (auto forgotten = forget_retained_session(context.credentials); !forgotten) {
    o.log.push_back({"password reset session cleanup", std::move(forgotten).error()});
  }
  return o;
}

}  // namespace qelvo::session
