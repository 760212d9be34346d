// The session flows: sign-in, the resumption of the retained session at start-up, session
// establishment, the status refresh, the session refresh before Play or an update, the password-
// reset clean-up and sign-out.
//
// Every flow runs on the caller's worker thread while the caller holds the client-operation lock.
// No flow takes or holds a lock: the keyring and the network are reached with nothing held. The
// runtime's state is touched only through the context's two callbacks (each takes the state mutex
// for its own step) and through the returned `SessionOutcome`, which the caller applies under the
// state mutex in one step, after `settle_client_selection`.
//
// Secrets: the password, the tokens and every copy of a stored session live in wiping buffers and
// are overwritten with zeros before their memory is released. No secret reaches an error text, a
// maintenance message or a log line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/api/sessions.hpp"
#include "launcher-core/content_v2/fetch.hpp"
#include "launcher-core/session/credential_entry.hpp"
#include "launcher-core/session/session_outcome.hpp"

namespace qelvo::session {

// Fetches and verifies the signed release with the session's access token (blocking).
using FetchRelease =
    std::function<Result<content_v2::VerifiedRelease, content_v2::ContentMetadataError>(
        const SecretString&)>;
// Assesses a client folder against a verified release: the verdict or the error text.
using AssessClient = std::function<Result<AssessmentVerdict, std::string>(
    const std::string& client_root, const content_v2::VerifiedRelease& release)>;
// Finishes an interrupted install of the selected client; the error text when it fails.
using RecoverClient = std::function<Status<std::string>()>;
// Under the state mutex: `begin_session_check` with the user name and a copy of the snapshot;
// then, with the mutex released, "state-changed" with that snapshot.
using BeginSessionCheck = std::function<void(const std::string& username)>;
// Under the state mutex, in one step: holds the new access token (the previous one wiped) and
// copies the configured client folder and the selection generation.
using HoldTokenReadSelection = std::function<ClientSelection(SecretString access_token)>;
// Under the state mutex: applies the outcome's held-token change and transition at once and marks
// the outcome applied (the caller's final commit then leaves both alone). Used where the state must
// change before the next step, such as a sign-out before the retained session is deleted.
using ApplyNow = std::function<void(SessionOutcome& outcome)>;

struct SessionContext {
  const api::ApiClient& api;
  CredentialEntry& credentials;
  FetchRelease fetch_release;
  AssessClient assess_client;
  RecoverClient recover_client;
  BeginSessionCheck begin_session_check;
  HoldTokenReadSelection hold_token_read_selection;
  ApplyNow apply_now;
};

// From a fresh session to an assessed, signed-in state:
// 1. retains the session's user name and refresh token; a failure (of the store, or of its job) is
//    EnterMaintenance with "OS credential store is unavailable: {error}" (no automatic retry), the
//    error {error}, the held token kept, nothing fetched;
// 2. `begin_session_check` with the session's user name;
// 3. fetches the signed release with the access token: the session rejected is ResetToSignedOut,
//    applied before the retained session is forgotten ("session expired; sign in again", or the
//    deletion's text); a password reset is the clean-up of `cleanup_password_reset_session`; any
//    other failure is EnterMaintenance with its text (automatic retry for the API's Unavailable)
//    and the new access token held;
// 4. holds the new access token and reads the client selection in one step under the state mutex
//    (the outcomes below keep that token); 5. assesses a configured folder (a failure is
//    ClearClientContract with its text);
// 6. ApplyAssessment with the release, the selection read and the verdict.
SessionOutcome establish_session(const SessionContext& context, api::AuthSession session);

// The status refresh: recovery (its failure ends the flow with no change), the retained session
// (a store failure or a failed job is logged under "retained session load" and signs out; none
// signs out with "sign in again"), `begin_session_check`, the refresh request (rejected: signed
// out and forgotten; password reset: the clean-up; any other API error: logged under "retained
// session refresh" and maintenance, the session kept), then `establish_session` with the rotated
// session.
SessionOutcome run_status_refresh(const SessionContext& context);

// What `initialize` does after client recovery: the retained session (none: no change, success;
// a store failure or a failed job: no change, its text), `begin_session_check`, the refresh
// request; a rotated session goes to `establish_session`. Refusals answer the snapshot: a password
// reset is the clean-up without an error; a rejected session signs out and is forgotten (a failed
// deletion is the error); any other API error is maintenance. Nothing is logged but the clean-up's
// line.
SessionOutcome restore_retained_session(const SessionContext& context);

// The body of `login` after its guards, recovery and `begin_authentication`: the sign-in request
// with the user name trimmed of Unicode white space and the password as typed (wiped as soon as the
// request has ended), then `establish_session`. Rejected credentials: ResetToSignedOut, the held
// token cleared, "username or password was not accepted", nothing logged. A password reset: the
// clean-up. Any other API error: logged under "login session" and maintenance with its text.
SessionOutcome sign_in(const SessionContext& context, std::string_view username,
                       SecretString password);

struct RefreshedSession {
  SessionOutcome outcome;
  // Success only (outcome.error is none): a copy of the new access token, for the caller's next
  // requests; the outcome holds the other copy.
  SecretString access_token;
};

// A fresh access token before Play or an update, rotating the retained refresh token: no retained
// session is "sign in again" and a store failure or a failed job its text (both signed out,
// nothing logged); the session rejected signs out and forgets it; a password reset is the
// clean-up; any other API error is logged under "session refresh" and maintenance, the session
// kept; a rotated session that cannot be stored signs out, is forgotten and reads "could not
// retain the rotated session: {error}". Success changes no state and holds the new token.
RefreshedSession refresh_session(const SessionContext& context);

// The password-reset state with the held token cleared, applied at once; then the retained session
// deleted (a failure is only logged under "password reset session cleanup"); the error "You must
// reset your password before you can play.".
SessionOutcome cleanup_password_reset_session(const SessionContext& context);

// The body of `logout` after the state was reset: signs out at the service with the taken access
// token when there is one (the outcome is ignored), then forgets the retained session; the token is
// wiped. The error is the deletion's text.
Status<std::string> sign_out(const api::ApiClient& api, CredentialEntry& credentials,
                             std::optional<SecretString> access_token);

}  // namespace qelvo::session
