// The state that goes with a command's answer. A page whose process ended while a command ran never
// gets that command's answer; the page shown after it takes this state in the answer's place, so it
// shows what the command left behind whatever the command and whether it succeeded. It is read
// after the command's body has returned and before the answer takes its place among the events
// (EventEmitter::deliver_answer puts a newer one emitted meanwhile in its stead).
#pragma once

#include <string_view>

#include "desktop/runtime/record/runtime.hpp"
#include "desktop/runtime/state/events.hpp"

namespace qelvo::runtime {

// The state of the command's kind (CommandSpec::page_state) as it stands now: "state-changed" with
// the launcher's state snapshot, or "launcher-update-changed" with the launcher-update state. Takes
// the state mutex or the launcher-update record's, so it is called with neither held, nor the
// emitter's ordering lock.
EventEmitter::PageStateRead read_page_state(LauncherRuntime& runtime, std::string_view command);

}  // namespace qelvo::runtime
