#include "desktop/runtime/command_hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <atomic>

#include "platform/os/hold_file.hpp"

namespace qelvo::runtime::command_hooks {

void before_body(std::string_view command) {
  static std::atomic<bool> held{false};
  auto file = platform::hold_value("QELVO_COMMAND_HOLD", command);
  if (!file || file->empty() || held.exchange(true)) return;
  platform::hold_until_go(*file);
}

}  // namespace qelvo::runtime::command_hooks
#endif
