// The launcher-update commands: the state, the check (which leaves the state as it is when no
// release is recorded) and the install of a recorded release.
#include "desktop/runtime/commands.hpp"
#include "desktop/runtime/guard.hpp"

namespace qelvo::runtime {

CommandResult cmd_get_launcher_update_state(CommandContext& ctx) {
  LauncherUpdateState state;
  {
    auto record = ctx.runtime.launcher_update.lock();
    state = record->update_state;
  }
  return launcher_update_state_json(state);
}

CommandResult cmd_check_launcher_update(CommandContext& ctx) {
  // One check or installation at a time.
  OperationLock::Guard serial = ctx.runtime.launcher_update_lock.acquire();
  LauncherUpdateState state;
  {
    auto record = ctx.runtime.launcher_update.lock();
    state = record->update_state;
  }
  return launcher_update_state_json(state);
}

CommandResult cmd_install_launcher_update(CommandContext& ctx) {
  LauncherRuntime& rt = ctx.runtime;
  // Lock order: the launcher-update lock first (waited for), then the client-operation lock (only
  // tried): nothing waits for the launcher-update lock while it holds the client-operation lock.
  OperationLock::Guard serial = rt.launcher_update_lock.acquire();
  auto client = rt.client_operation_lock.try_acquire();
  if (!client) return err(std::string(guard_error_text(RuntimeGuardError::UpdateNotNeeded)));
  {
    auto state = rt.state.lock();
    if (state->runtime_state.activity) {
      return err(
          std::string("The launcher cannot update while client work or the game is active."));
    }
  }
  {
    auto record = rt.launcher_update.lock();
    if (!record->available_update) {
      return err(std::string("No launcher update is ready to download."));
    }
  }
  // Only a check that finds a release records one, and the check records none here.
  return err(std::string("No launcher update is ready to download."));
}

}  // namespace qelvo::runtime
