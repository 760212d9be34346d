// The session flows of the runtime: establishing a fresh session, the status refresh from the
// retained session, the password-reset clean-up and forgetting the retained session.
#pragma once

#include <optional>
#include <string>

#include "desktop/runtime/commands.hpp"
#include "launcher-core/api/sessions.hpp"

namespace qelvo::runtime {

inline constexpr char kPasswordResetText[] = "You must reset your password before you can play.";

// The held access token is dropped (its bytes are wiped).
void clear_held_access_token(ProtectedState& state);
// Replaces the held access token by `token` (the previous one is wiped).
void hold_access_token(ProtectedState& state, SecretString token);

// The retained session, none, or the failure's text.
Result<std::optional<StoredSession>, std::string> load_retained_session(LauncherRuntime& runtime);
// Deletes the retained session (a missing one counts as deleted).
Status<std::string> forget_retained_session(LauncherRuntime& runtime);
// Wipes the sessions, marks a required password reset and answers its text.
std::string cleanup_password_reset_session(LauncherRuntime& runtime);

// From a fresh session to an assessed, signed-in state. The caller holds the client-operation lock.
CommandResult establish_session(LauncherRuntime& runtime, api::AuthSession session);
// Recovery, the retained session, its refresh and establishment. The caller holds the lock.
CommandResult run_status_refresh(LauncherRuntime& runtime);

}  // namespace qelvo::runtime
