// Sign-in, sign-out, initialize and the status refreshes: the guards and locks of each command
// around the session flows of launcher-core/session, whose outcomes the runtime applies.
#include "desktop/runtime/commands/commands.hpp"
#include "desktop/runtime/commands/refresh_hook_points.hpp"
#include "desktop/runtime/flows/assessment_runtime.hpp"
#include "desktop/runtime/flows/client_flows.hpp"
#include "desktop/runtime/flows/session_runtime.hpp"
#include "desktop/runtime/state/guard.hpp"

namespace qelvo::runtime {
namespace {

// The state mutex is held only while the guard runs, so the answer can be stale once this returns.
// Commands therefore ask again after taking the client-operation lock.
template <typename Guard>
std::optional<RuntimeGuardError> check(LauncherRuntime& rt, Guard guard) {
  auto s = rt.state.lock();
  return guard(s->runtime_state);
}

// A refusal found before the lock is tried keeps the guard's own reason; a held lock answers
// RefreshBusy at once instead of queueing.
CommandResult refresh_with(CommandContext& ctx, bool discard_first) {
  LauncherRuntime& rt = ctx.runtime;
  if (auto refused = check(rt, status_guard)) return err(RuntimeError(*refused));
  auto operation = rt.client_operation_lock.try_acquire();
  if (!operation) return err(RuntimeError(RuntimeGuardError::RefreshBusy));
  // Another operation may have finished between the first check and the lock, so the state is
  // judged again now that the lock is held.
  if (auto refused = check(rt, status_guard)) return err(RuntimeError(*refused));
  // The receipt is dropped under the operation lock and before the refresh starts. If that fails,
  // the command ends here and no refresh runs.
  if (discard_first) {
    if (auto discarded = discard_verification_receipt(rt); !discarded) {
      return err(RuntimeError(std::move(discarded).error()));
    }
  }
  // The context is a named variable because the hook takes it by reference and may wrap its client
  // assessment before the flow uses it.
  session::SessionContext context = session_context(rt);
  refresh_hooks::in_client_step(context);
  return apply_session_outcome(rt, session::run_status_refresh(context));
}

}  // namespace

// Unlike the refreshes, this waits for the client-operation lock, so a running operation delays it
// rather than making it answer busy. The guard can still refuse, before or after the wait.
CommandResult cmd_initialize(CommandContext& ctx) {
  LauncherRuntime& rt = ctx.runtime;
  if (auto refused = check(rt, status_guard)) return err(RuntimeError(*refused));
  OperationLock::Guard operation = rt.client_operation_lock.acquire();
  if (auto refused = check(rt, status_guard)) return err(RuntimeError(*refused));
  // Recovery comes before the session is restored; when it fails, its error is the answer and the
  // retained session is not tried.
  if (auto recovered = recover_client(rt); !recovered) {
    return err(RuntimeError(std::move(recovered).error()));
  }
  return apply_session_outcome(rt, session::restore_retained_session(session_context(rt)));
}

// Whichever reason the guard gives, the answer is SignInBusy, as it is when the lock is held.
CommandResult cmd_login(CommandContext& ctx, std::string username, SecretString password) {
  LauncherRuntime& rt = ctx.runtime;
  const RuntimeError busy(RuntimeGuardError::SignInBusy);
  // The password wipes itself on every path out of here.
  if (check(rt, sign_in_guard)) return err(busy);
  auto operation = rt.client_operation_lock.try_acquire();
  if (!operation) return err(busy);
  if (check(rt, sign_in_guard)) return err(busy);
  if (auto recovered = recover_client(rt); !recovered) {
    return err(RuntimeError(std::move(recovered).error()));
  }
  {
    // The inner scope releases the state mutex before the sign-in flow runs, so other commands can
    // read the state meanwhile.
    auto s = rt.state.lock();
    begin_authentication(s->runtime_state);
  }
  return apply_session_outcome(
      rt, session::sign_in(session_context(rt), username, std::move(password)));
}

CommandResult cmd_logout(CommandContext& ctx) {
  LauncherRuntime& rt = ctx.runtime;
  const RuntimeError busy(RuntimeGuardError::SignOutBusy);
  if (check(rt, sign_out_guard)) return err(busy);
  auto operation = rt.client_operation_lock.try_acquire();
  if (!operation) return err(busy);
  std::optional<SecretString> token;
  LauncherStateSnapshot signed_out;
  {
    auto s = rt.state.lock();
    // Guard, token removal and reset share one hold of the state mutex, so nothing can change the
    // state between them.
    if (sign_out_guard(s->runtime_state)) return err(busy);
    token = std::move(s->session_secret);
    // Moving from an optional leaves it holding a moved-from value; the reset makes it truly
    // empty.
    s->session_secret.reset();
    reset_to_signed_out(s->runtime_state);
    // The answer is copied here, so it shows the state as signed out, whatever changes while the
    // stored credential is deleted.
    signed_out = snapshot_of(s->runtime_state);
  }
  // The token is wiped inside; a failed deletion leaves the launcher signed out all the same.
  if (auto forgotten =
          session::sign_out(*rt.fixed.api_client, *rt.fixed.credential_store, std::move(token));
      !forgotten) {
    return err(
        RuntimeError::with_detail(RuntimeError::Kind::Session, std::move(forgotten).error()));
  }
  return answer_snapshot(signed_out);
}

CommandResult cmd_refresh_status(CommandContext& ctx) { return refresh_with(ctx, false); }

CommandResult cmd_force_full_verification(CommandContext& ctx) { return refresh_with(ctx, true); }

// A held lock is answered with UpdateNotNeeded, not a busy error. The lock stays held until the
// managed update returns.
CommandResult cmd_update_client(CommandContext& ctx) {
  auto operation = ctx.runtime.client_operation_lock.try_acquire();
  if (!operation) return err(RuntimeError(RuntimeGuardError::UpdateNotNeeded));
  return run_managed_update(ctx.runtime);
}

CommandResult cmd_play(CommandContext& ctx) { return run_play(ctx.runtime); }

}  // namespace qelvo::runtime
