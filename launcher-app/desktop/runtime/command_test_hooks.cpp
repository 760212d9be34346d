#include "desktop/runtime/command_hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <atomic>

#include "platform/os/hold_file.hpp"

namespace qelvo::runtime::command_hooks {

namespace {

// Holds the first run of the command that `variable` names, once per process.
void hold_first(const char* variable, std::string_view command, std::atomic<bool>& held) {
  auto file = platform::hold_value(variable, command);
  if (!file || file->empty() || held.exchange(true)) return;
  platform::hold_until_go(*file);
}

}  // namespace

void before_body(std::string_view command) {
  static std::atomic<bool> held{false};
  hold_first("QELVO_COMMAND_HOLD", command, held);
}

void before_answer(std::string_view command) {
  static std::atomic<bool> held{false};
  hold_first("QELVO_ANSWER_HOLD", command, held);
}

}  // namespace qelvo::runtime::command_hooks
#endif
