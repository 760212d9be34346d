// Sign-in and sign-out at the service.
#include <utility>

#include "launcher-core/session/flow_outcomes.hpp"
#include "launcher-core/session/retained_session.hpp"
#include "launcher-core/session/session_flows.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::session {

SessionOutcome sign_in(const SessionContext& context, std::string_view username,
                       SecretString password) {
  auto session = api::sign_in_request(context.api, utf8::trim_white_space(username), password);
  password.clear();
  if (session) return establish_session(context, std::move(session).value());
  const api::ApiError& e = session.error();
  switch (e.kind()) {
    case api::ApiError::Kind::InvalidCredentials:
      return signed_out(e.text());
    case api::ApiError::Kind::PasswordResetRequired:
      return cleanup_password_reset_session(context);
    default: {
      SessionOutcome o = maintenance_for_api_error(e);
      o.log.push_back({"login session", o.maintenance_message});
      return o;
    }
  }
}

Status<std::string> sign_out(const api::ApiClient& api, CredentialEntry& credentials,
                             std::optional<SecretString> access_token) {
  if (access_token) (void)api::sign_out_request(api, *access_token);  // its outcome is ignored
  auto forgotten = forget_retained_session(credentials);
  access_token.reset();
  return forgotten;
}

}  // namespace qelvo::session
