// The maintenance probe: while the service is down and automatic retry is on, the page asks the
// service's status and the launcher leaves maintenance when it is back.
#include "desktop/runtime/commands/commands.hpp"
#include "desktop/runtime/flows/session_runtime.hpp"
#include "launcher-core/api/service_status.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::runtime {
namespace {

bool poll_condition(const RuntimeState& s) {
  return s.phase.kind == LauncherPhase::Maintenance && s.service.kind == ServiceKind::Unavailable &&
         s.service.auto_retry;
}

}  // namespace

CommandResult cmd_poll_service(CommandContext& ctx) {
  LauncherRuntime& rt = ctx.runtime;
  {
    auto s = rt.state.lock();
    if (!poll_condition(s->runtime_state)) return answer_snapshot(snapshot_of(s->runtime_state));
  }
  auto status = api::request_launcher_status(*rt.fixed.api_client);
  if (!status) return err(RuntimeError(std::move(status).error()));

  if (status->available && status->game_available) {
    std::optional<LauncherStateSnapshot> left;
    {
      auto s = rt.state.lock();
      RuntimeState& st = s->runtime_state;
      if (!poll_condition(st)) return answer_snapshot(snapshot_of(st));
      switch (st.authentication) {
        case AuthenticationStatus::SignedOut:
          leave_maintenance_signed_out(st);
          left = snapshot_of(st);
          break;
        case AuthenticationStatus::SignedIn:
          break;
        default:
          return answer_snapshot(snapshot_of(st));
      }
    }
    if (left) {
      emit_state_changed(rt.events, *left);
      return answer_snapshot(*left);
    }
    // Signed in: a full status refresh, unless another operation runs.
    auto operation = rt.client_operation_lock.try_acquire();
    if (!operation) return answer_snapshot(rt.snapshot());
    {
      auto s = rt.state.lock();
      RuntimeState& st = s->runtime_state;
      if (!poll_condition(st) || st.authentication != AuthenticationStatus::SignedIn) {
        return answer_snapshot(snapshot_of(st));
      }
    }
    return apply_session_outcome(rt, session::run_status_refresh(session_context(rt)));
  }

  std::string message;
  if (status->message && !utf8::trim_white_space(*status->message).empty()) {
    message = *status->message;
  } else if (status->available) {
    message = "The game service is unavailable.";
  } else {
    message = "The Login service is unavailable.";
  }
  LauncherStateSnapshot before;
  LauncherStateSnapshot after;
  {
    auto s = rt.state.lock();
    RuntimeState& st = s->runtime_state;
    before = snapshot_of(st);
    if (!poll_condition(st)) return answer_snapshot(before);
    enter_maintenance(st, message, true);
    after = snapshot_of(st);
  }
  if (!(after == before)) emit_state_changed(rt.events, after);
  return answer_snapshot(after);
}

}  // namespace qelvo::runtime
