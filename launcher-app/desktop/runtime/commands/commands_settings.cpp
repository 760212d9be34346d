// The settings dialog's commands: the settings view, the client folder, the title bar and the
// Proton choices (which this build does not offer).
#include <limits>
#include <mutex>

#include "desktop/runtime/commands/commands.hpp"
#include "desktop/runtime/state/guard.hpp"
#include "desktop/runtime/state/settings_view.hpp"
#include "launcher-core/launch/client_executable.hpp"
#include "launcher-core/launch/launch_error.hpp"

namespace qelvo::runtime {

CommandResult cmd_get_state(CommandContext& ctx) {
  return answer_snapshot(ctx.runtime.snapshot());
}

CommandResult cmd_get_settings(CommandContext& ctx) {
  SettingsView view;
  {
    auto s = ctx.runtime.state.lock();
    view = build_settings_view(s->config, ctx.runtime.fixed.supported_client_download.has_value());
  }
  return answer_settings(view);
}

CommandResult cmd_set_client_root(CommandContext& ctx, const std::string& client_root) {
  LauncherRuntime& rt = ctx.runtime;
  const RuntimeError busy(RuntimeGuardError::ClientChangeBusy);
  auto operation = rt.client_operation_lock.try_acquire();
  if (!operation) return err(busy);

  // The folder is checked before the state is touched; the verified path is what is stored. The
  // checks and the save run without the state mutex; the result is committed under it.
  std::string verified;
  {
    auto checked = launch::verify_client_executable(client_root, rt.fixed.baseline_catalog);
    if (!checked) return err(RuntimeError(std::move(checked).error()));
    verified = std::move(checked->client_folder);
  }  // the executable closes here
  const bool configured =
      launch::verify_client_executable(verified, rt.fixed.baseline_catalog).ok();

  std::lock_guard settings_writer(rt.settings_writer);
  LauncherConfig changed;
  std::uint64_t generation = 0;
  {
    auto s = rt.state.lock();
    if (client_change_guard(s->runtime_state)) return err(busy);
    if (s->selection_generation == std::numeric_limits<std::uint64_t>::max()) {
      return err(RuntimeError::of(RuntimeError::Kind::SelectionExhausted));
    }
    generation = s->selection_generation;
    changed = s->config;
  }
  changed.client_root = verified;
  if (auto saved = settings::save_settings(rt.fixed.settings_path, changed); !saved) {
    return err(RuntimeError(std::move(saved).error()));
  }
  SettingsView view;
  {
    auto s = rt.state.lock();
    // The client-operation lock and the settings writer are held: nothing else changed the
    // selection or the settings meanwhile.
    if (s->selection_generation != generation) {
      return err(RuntimeError::of(RuntimeError::Kind::SelectionChanged));
    }
    s->config = std::move(changed);
    s->selection_generation = generation + 1;
    reset_client_contract_for_new_root(s->runtime_state);
    set_client_selection(s->runtime_state, true, configured);
    view = build_settings_view(s->config, rt.fixed.supported_client_download.has_value());
  }
  operation->release();
  return answer_settings(view);
}

CommandResult cmd_set_window_decorations(CommandContext& ctx, bool enabled) {
  LauncherRuntime& rt = ctx.runtime;
  std::lock_guard settings_writer(rt.settings_writer);
  LauncherConfig changed;
  {
    auto s = rt.state.lock();
    changed = s->config;
  }
  changed.window_decorations = enabled;
  auto saved = settings::save_settings(rt.fixed.settings_path, changed);
  SettingsView view;
  {
    // The new value is kept in memory even when the save failed: later reads show it and later
    // saves carry it, while the file and the window keep the previous one until then.
    auto s = rt.state.lock();
    s->config.window_decorations = enabled;
    view = build_settings_view(s->config, rt.fixed.supported_client_download.has_value());
  }
  if (!saved) return err(RuntimeError(std::move(saved).error()));
  if (ctx.window) ctx.window->set_decorations(enabled);
  return answer_settings(view);
}

CommandResult cmd_set_proton(const std::string& /*proton_path*/) {
  return err(RuntimeError::of(RuntimeError::Kind::ProtonUnavailable));
}

CommandResult cmd_detect_proton() { return std::string("[]"); }

}  // namespace qelvo::runtime
