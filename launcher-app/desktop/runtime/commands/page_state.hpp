// The state that goes with a command's answer. A page whose process ended while a command ran never
// gets that command's answer; the page shown after it takes this state in the answer's place, so it
// shows what the command left behind whatever the command and whether it succeeded. It is read
// after the command's body has returned and before the answer takes its place among the events
// (EventEmitter::deliver_answer puts a newer one emitted meanwhile in its stead).
#pragma once

#include <string>
#include <string_view>

#include "desktop/runtime/record/runtime.hpp"
#include "desktop/runtime/state/events.hpp"
#include "desktop/shell/event_queue.hpp"

namespace qelvo::runtime {

// What a page takes in place of the answer of a command that changes the settings: the settings
// record as the command left it and the launcher's state, {"settings":{...},"state":{...}}. A page
// reads the settings itself only when it loads, so the page shown after the one that asked applies
// these settings as it does then, and renders the state after them. No page that asked a command
// gets this event: it takes that command's answer.
inline constexpr char kSettingsChangedEvent[] = "settings-changed";

// The state of the command's kind (CommandSpec::page_state) as it stands now: "state-changed" with
// the launcher's state snapshot, or "launcher-update-changed" with the launcher-update state; for a
// command that changes the settings, the snapshot and the settings record read under one hold of
// the state mutex. Takes the state mutex or the launcher-update record's, so it is called with
// neither held, nor the emitter's ordering lock.
EventEmitter::PageStateRead read_page_state(LauncherRuntime& runtime, std::string_view command);

// The event that goes with the answer, from the page state as EventEmitter::deliver_answer hands it
// on (with the newest state and settings in place of older ones): the state under the read's event
// name; with settings, "settings-changed" carrying both.
shell::PendingEvent page_state_event(EventEmitter::PageStateRead read);

}  // namespace qelvo::runtime
