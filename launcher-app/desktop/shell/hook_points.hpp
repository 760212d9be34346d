// Where the window calls its test seams; without QELVO_TEST_HOOKS they compile to nothing.
//
// In test builds, QELVO_SHELL_HOLD_ANSWER=<command> holds every answer of that command back from
// the event pump (tracing "answer-held <command>") until the page's process ends; right after the
// end the held answers are queued, as answers owed to the ended page at that moment.
#pragma once

#include <string_view>

#include "desktop/shell/event_pump.hpp"

namespace qelvo::shell::hook_points {

#ifdef QELVO_TEST_HOOKS
// Any thread. True when the answer of `command` is held; `answer` has then been taken.
bool hold_answer(std::string_view command, PendingAnswer& answer);
// Main thread, once the pump has moved on from an ended page: queues the held answers.
void release_held_answers(EventPump& events);
#else
inline bool hold_answer(std::string_view, PendingAnswer&) { return false; }
inline void release_held_answers(EventPump&) {}
#endif

}  // namespace qelvo::shell::hook_points
