// The session refresh before Play or an update: a fresh access token, rotating the retained
// refresh token on the way.
#include <utility>

#include "launcher-core/session/flow_outcomes.hpp"
#include "launcher-core/session/retained_session.hpp"
#include "launcher-core/session/session_flows.hpp"

namespace qelvo::session {

RefreshedSession refresh_session(const SessionContext& context) {
  auto loaded = load_retained_session_job(context.credentials);
  if (!loaded) return {signed_out(std::move(loaded).error()), {}};
  if (!*loaded) return {signed_out(std::string(kSignInAgainText)), {}};
  const StoredSession stored = std::move(**loaded);

  auto refreshed = api::refresh_session_request(context.api, stored.refresh_token);
  if (!refreshed) {
    const api::ApiError& e = refreshed.error();
    switch (e.kind()) {
      case api::ApiError::Kind::RetainedSessionInvalid:
        return {session_expired(context), {}};
      case api::ApiError::Kind::PasswordResetRequired:
        return {cleanup_password_reset_session(context), {}};
      default: {
        SessionOutcome o = maintenance_for_api_error(e);
        o.log.push_back({"session refresh", o.maintenance_message});
        return {std::move(o), {}};
      }
    }
  }
  api::AuthSession session = std::move(refreshed).value();
  if (auto kept = store_retained_session_job(
          context.credentials,
          StoredSession{SecretString(session.username), session.refresh_token.clone()});
      !kept) {
    session.access_token.clear();
    session.refresh_token.clear();
    SessionOutcome o =
        signed_out("could not retain the rotated session: " + std::move(kept).error());
    context.apply_now(o);
    (void)forget_retained_session(context.credentials);  // its failure does not change the answer
    return {std::move(o), {}};
  }
  RefreshedSession result;
  result.access_token = session.access_token.clone();
  result.outcome.token = HeldTokenChange::Replace;
  result.outcome.new_access_token = std::move(session.access_token);
  session.refresh_token.clear();
  return result;
}

}  // namespace qelvo::session
