#include "desktop/runtime/commands/page_state.hpp"

#include <optional>

#include "desktop/runtime/commands/dispatcher.hpp"
#include "desktop/runtime/flows/launcher_update_runtime.hpp"
#include "desktop/runtime/state/snapshot.hpp"
#include "launcher-core/selfupdate/update_state.hpp"

namespace qelvo::runtime {

EventEmitter::PageStateRead read_page_state(LauncherRuntime& runtime, std::string_view command) {
  const CommandSpec* spec = find_command(command);
  if (spec != nullptr && spec->page_state == PageState::LauncherUpdate) {
    const LauncherUpdateRead read = read_launcher_update(runtime);
    return {kLauncherUpdateChangedEvent,
            selfupdate::launcher_update_state_json(read.state),
            {0, read.count_before}};
  }
  const LauncherStateSnapshot snapshot = runtime.snapshot();
  return {kStateChangedEvent, snapshot_to_json(snapshot), {snapshot.sequence, std::nullopt}};
}

}  // namespace qelvo::runtime
