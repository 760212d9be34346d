/*
 * Reads the state that accompanies a command's answer and turns it into one event for the page.
 * The command's table entry selects launcher-update state, launcher state, or launcher state plus
 * settings; read_page_state gathers it with its sequence numbers, and page_state_event later
 * builds the event from it.
 */
#include "desktop/runtime/commands/page_state.hpp"

#include <optional>
#include <utility>

#include "desktop/runtime/commands/dispatcher.hpp"
#include "desktop/runtime/flows/launcher_update_runtime.hpp"
#include "desktop/runtime/state/settings_view.hpp"
#include "desktop/runtime/state/snapshot.hpp"
#include "launcher-core/selfupdate/update_state.hpp"

namespace qelvo::runtime {

EventEmitter::PageStateRead read_page_state(LauncherRuntime& runtime, std::string_view command) {
  const CommandSpec* spec = find_command(command);
  // An unknown command name falls back to the launcher's state instead of failing.
  const PageState kind = spec != nullptr ? spec->page_state : PageState::Launcher;
  if (kind == PageState::LauncherUpdate) {
    const LauncherUpdateRead read = read_launcher_update(runtime);
    return {kLauncherUpdateChangedEvent,
            selfupdate::launcher_update_state_json(read.state),
            {0, read.count_before}};
  }
  LauncherStateSnapshot snapshot;
  std::optional<SettingsView> settings;
  {
    // Snapshot and settings are copied under one hold, so they describe the same moment; the JSON
    // is built after the mutex is released.
    auto s = runtime.state.lock();
    snapshot = snapshot_of(s->runtime_state);
    if (kind == PageState::Settings) {
      settings =
          build_settings_view(s->config, runtime.fixed.supported_client_download.has_value());
    }
  }
  EventEmitter::PageStateRead read{
      kStateChangedEvent, snapshot_to_json(snapshot), {snapshot.sequence, std::nullopt}};
  if (settings) {
    read.settings_json = serialize_settings_view(*settings);
    read.settings_sequence = settings->sequence;
  }
  return read;
}

shell::PendingEvent page_state_event(EventEmitter::PageStateRead read) {
  // The presence of settings alone decides the event: without them, the read's own name and
  // payload pass through.
  if (!read.settings_json) return {std::move(read.event), std::move(read.payload_json)};
  // Both parts are compact JSON texts.
  return {kSettingsChangedEvent,
          "{\"settings\":" + *read.settings_json + ",\"state\":" + read.payload_json + "}"};
}

}  // namespace qelvo::runtime
