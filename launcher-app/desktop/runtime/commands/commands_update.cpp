// The launcher-update commands: the state, the check and the install of the release the last check
// accepted. The self-update module does the work; these bodies take the runtime's locks, refuse
// what the runtime refuses and turn the outcome into the answer.
#include "desktop/runtime/commands/commands.hpp"
#include "desktop/runtime/flows/launcher_update_runtime.hpp"
#include "desktop/runtime/state/guard.hpp"
#include "launcher-core/selfupdate/check.hpp"
#include "launcher-core/selfupdate/install.hpp"

namespace qelvo::runtime {

CommandResult cmd_get_launcher_update_state(CommandContext& ctx) {
  const LauncherUpdateRead read = read_launcher_update(ctx.runtime);
  return answer_launcher_update(read.state, read.count_before);
}

CommandResult cmd_check_launcher_update(CommandContext& ctx) {
  LauncherRuntime& rt = ctx.runtime;
  OperationLock::Guard serial = rt.launcher_update_lock.acquire();
  RuntimeLauncherUpdateSink sink(rt);
  // Every launcher-update event is emitted by a check or an install, under the launcher-update
  // lock: the count read here includes this check's own events and no other's.
  const selfupdate::LauncherUpdateState checked =
      selfupdate::check_launcher_update(sink, rt.launcher_update_context);
  return answer_launcher_update(checked, rt.events.launcher_update_count());
}

CommandResult cmd_install_launcher_update(CommandContext& ctx) {
  using selfupdate::LauncherInstallError;
  LauncherRuntime& rt = ctx.runtime;
  const RuntimeError busy(LauncherInstallError::of(LauncherInstallError::Kind::Busy));
  // Lock order: the client-operation lock is only tried, so an install never queues behind client
  // work or a second install that is downloading; then the launcher-update lock is waited for (a
  // check finishes first). Both are held until the answer, so a check started meanwhile waits and
  // no client operation starts while the launcher is being replaced.
  auto client = rt.client_operation_lock.try_acquire();
  if (!client) return err(busy);
  OperationLock::Guard serial = rt.launcher_update_lock.acquire();
  {
    auto state = rt.state.lock();
    if (state->runtime_state.activity) return err(busy);
  }
  RuntimeLauncherUpdateSink sink(rt);
  auto installed = selfupdate::install_pending_launcher_update(sink, rt.launcher_update_context);
  if (!installed) return err(RuntimeError(std::move(installed).error()));
  // The updater copy runs and waits for this process to end before it replaces the programs.
  if (installed->kind == selfupdate::LauncherUpdateKind::Restarting) rt.exit_request.request(0);
  return answer_launcher_update(*installed, rt.events.launcher_update_count());
}

}  // namespace qelvo::runtime
