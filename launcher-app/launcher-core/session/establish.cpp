// Session establishment: from a fresh session to an assessed, signed-in state.
#include <utility>

#include "launcher-core/session/flow_outcomes.hpp"
#include "launcher-core/session/retained_session.hpp"
#include "launcher-core/session/session_flows.hpp"

namespace qelvo::session {
namespace {

// The API error inside a failed fetch, if the failure is one.
const api::ApiError* api_error_of(const content_v2::ContentMetadataError& e) {
  return e.kind() == content_v2::ContentMetadataError::Kind::Api ? &e.api_error() : nullptr;
}

}  // namespace

SessionOutcome establish_session(const SessionContext& context, api::AuthSession session) {
  // The rotated refresh token is retained before anything else, in particular before the signed
  // release is fetched.
  if (auto kept = store_retained_session_job(
          context.credentials,
          StoredSession{SecretString(session.username), session.refresh_token.clone()});
      !kept) {
    std::string text = std::move(kept).error();
    return maintenance("OS credential store is unavailable: " + text, false, text);
  }
  context.begin_session_check(session.username);

  auto release = context.fetch_release(session.access_token);
  if (!release) {
    const content_v2::ContentMetadataError& failure = release.error();
    const api::ApiError* api = api_error_of(failure);
    if (api && api->kind() == api::ApiError::Kind::RetainedSessionInvalid) {
      return session_expired(context);
    }
    if (api && api->kind() == api::ApiError::Kind::PasswordResetRequired) {
      return cleanup_password_reset_session(context);
    }
    std::string text = failure.text();
    SessionOutcome o =
        maintenance(text, api && api->kind() == api::ApiError::Kind::Unavailable, text);
    o.token = HeldTokenChange::Replace;
    o.new_access_token = std::move(session.access_token);
    return o;
  }

  SessionOutcome o;
  session.refresh_token.clear();
  // The new access token is held from here on, whatever the assessment brings.
  const ClientSelection selection =
      context.hold_token_read_selection(std::move(session.access_token));
  std::optional<AssessmentVerdict> verdict;
  if (selection.client_root) {
    auto assessed = context.assess_client(*selection.client_root, *release);
    if (!assessed) {
      o.change = StateChange::ClearClientContract;
      o.error = std::move(assessed).error();
      return o;
    }
    verdict = *assessed;
  }
  o.change = StateChange::ApplyAssessment;
  o.established = EstablishedSession{std::move(release).value(), selection, verdict};
  return o;
}

}  // namespace qelvo::session
