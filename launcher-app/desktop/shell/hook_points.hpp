// Where the window calls its test seams; without QELVO_TEST_HOOKS they compile to nothing.
//
// In test builds, QELVO_SHELL_HOLD_ANSWER=<command> holds every answer of that command back from
// the event pump (tracing "answer-held <command>") until the page's process ends; right after the
// end the held answers are queued, as answers owed to the ended page at that moment.
//
// In test builds, QELVO_EVENT_PUMP_HOLD="<event>:<file>" holds the event pump the first time it is
// about to send events to a page while an event named <event> waits: it writes "held" into the
// file and waits there, on the main thread, sending nothing until the file holds "go" (at most two
// minutes). What is produced meanwhile queues behind it as it would behind a busy page, so a test
// can have a whole burst queued before the page takes any of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/event_pump.hpp"

namespace qelvo::shell::hook_points {

#ifdef QELVO_TEST_HOOKS
// Any thread. True when the answer of `command` is held; `answer` has then been taken.
bool hold_answer(std::string_view command, PendingAnswer& answer);
// Main thread, once the pump has moved on from an ended page: queues the held answers.
void release_held_answers(EventPump& events);
// The pump's lock held, `waiting` what waits to be sent: the hold's file when the sending is to be
// held now (once per process).
std::optional<std::string> sending_hold(const EventQueue& waiting);
// Main thread, the pump's lock not held: waits until the hold's file says "go".
void wait_to_send(const std::string& hold);
#else
inline bool hold_answer(std::string_view, PendingAnswer&) { return false; }
inline void release_held_answers(EventPump&) {}
inline std::optional<std::string> sending_hold(const EventQueue&) { return std::nullopt; }
inline void wait_to_send(const std::string&) {}
#endif

}  // namespace qelvo::shell::hook_points
