#include "desktop/shell/hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <cstdlib>
#include <mutex>
#include <vector>

#include "desktop/shell/startup_trace.hpp"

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
    answers.swap(held());
  }
  for (PendingAnswer& answer : answers) events.push_answer(std::move(answer));
}

}  // namespace qelvo::shell::hook_points
#endif
