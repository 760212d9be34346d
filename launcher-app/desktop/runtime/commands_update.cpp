// The launcher-update commands. The update check and the download belong to the self-update work;
// until it is built, the check leaves the state as it is and the install finds no pending update.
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
  auto client = rt.client_operation_lock.try_acquire();
  if (!client) return err(std::string(guard_error_text(RuntimeGuardError::UpdateNotNeeded)));
  OperationLock::Guard serial = rt.launcher_update_lock.acquire();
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
  // A found update is downloaded and handed to the updater by the self-update work; no check of
  // this build ever records one.
  return err(std::string("No launcher update is ready to download."));
}

}  // namespace qelvo::runtime
