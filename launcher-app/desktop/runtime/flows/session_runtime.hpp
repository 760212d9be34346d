// The runtime's side of the session flows (launcher-core/session): the context one flow runs with,
// and the application of the outcome it returns to the state record.
//
// A flow runs on the command's worker thread while the command holds the client-operation lock. It
// reaches the state only through the context's two callbacks and through its outcome, which is
// applied here under the state mutex in one step; the executable check of a newly assessed client
// folder runs before that step, with no lock held, and counts only when the selection it checked
// is still the current one.
#pragma once

#include <string>

#include "desktop/runtime/record/command_result.hpp"
#include "desktop/runtime/record/runtime.hpp"
#include "launcher-core/content_v2/fetch.hpp"
#include "launcher-core/session/session_flows.hpp"
#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::runtime {

// The context of one session flow. It refers to members of `runtime` and lives no longer than the
// command that made it.
session::SessionContext session_context(LauncherRuntime& runtime);

// What the signed-release fetch needs of the runtime: its API client, trust key, pin file and
// compiled catalog.
content_v2::ContentFetchContext content_fetch_context(const LauncherRuntime& runtime);

// The parts of a verified release that the state record reads.
ReleaseFacts release_facts_of(const content_v2::VerifiedRelease& release);

// Applies `outcome` (selection settled, held token, transition, snapshot copied) under the state
// mutex in one step, then writes its error-log lines with the mutex released. Answers the
// outcome's error (a Session error), or the snapshot as JSON.
CommandResult apply_session_outcome(LauncherRuntime& runtime, session::SessionOutcome outcome);

// A fresh access token right before Play or the managed update: the retained session rotated with
// the service and its outcome applied as above. The caller holds the client-operation lock.
// Answers a copy of the new access token (the runtime holds the other), or the Session error.
Result<SecretString, RuntimeError> refresh_runtime_session(LauncherRuntime& runtime);

// The password-reset clean-up applied as above: the held token cleared, the password-reset state,
// the retained session deleted (a failed deletion only logged). Answers the Session error "You must
// reset your password before you can play.". The caller holds the client-operation lock.
RuntimeError cleanup_runtime_password_reset(LauncherRuntime& runtime);

}  // namespace qelvo::runtime
