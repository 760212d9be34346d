/*
 * Lets environment variables stall chosen moments of the shell when QELVO_TEST_HOOKS is defined.
 * hold_answer moves the answers of one named command into a mutex-guarded list, and
 * release_held_answers later pushes them back through the pump. sending_hold picks one moment of
 * sending, and its result is what wait_to_send blocks on.
 */
#include "desktop/shell/hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "desktop/shell/startup_trace.hpp"
#include "platform/os/hold_file.hpp"

namespace qelvo::shell::hook_points {
namespace {

std::mutex held_mutex;
std::vector<PendingAnswer>& held() {
  static std::vector<PendingAnswer> answers;
  return answers;
}

}  // namespace

bool hold_answer(std::string_view command, PendingAnswer& answer) {
  const char* name = std::getenv("QELVO_SHELL_HOLD_ANSWER");
  if (name == nullptr || command != name) return false;
  {
    std::lock_guard lock(held_mutex);
    held().push_back(std::move(answer));
  }
  trace_startup("answer-held", command);
  return true;
}

void release_held_answers(EventPump& events) {
  std::vector<PendingAnswer> answers;
  {
    std::lock_guard lock(held_mutex);
    // Swapping under the lock empties the shared list at once, so the pushes below run with the
    // mutex free.
    answers.swap(held());
  }
  for (PendingAnswer& answer : answers) events.push_answer(std::move(answer));
}

std::optional<std::string> sending_hold(const EventQueue& waiting) {
  static std::atomic<bool> held{false};
  const char* value = std::getenv("QELVO_EVENT_PUMP_HOLD");
  if (value == nullptr || held.load()) return std::nullopt;
  const std::string_view event = std::string_view(value).substr(0, std::strcspn(value, ":"));
  auto file = platform::hold_value("QELVO_EVENT_PUMP_HOLD", event);
  // The exchange comes last, so the single hold is used up only once the named event is waiting.
  if (!file || file->empty() || !waiting.holds_event(event) || held.exchange(true)) {
    return std::nullopt;
  }
  return file;
}

void wait_to_send(const std::string& hold) { platform::hold_until_go(hold); }

}  // namespace qelvo::shell::hook_points
#endif
