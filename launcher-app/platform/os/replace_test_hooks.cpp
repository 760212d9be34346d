#include "platform/os/replace_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <mutex>

namespace qelvo::platform::replace_test_hooks {
namespace {

std::mutex setting_mutex;
std::optional<int> setting;

}  // namespace

void set_link_fallback(std::optional<int> unlink_error) {
  std::lock_guard lock(setting_mutex);
  setting = unlink_error;
}

std::optional<int> link_fallback() {
  std::lock_guard lock(setting_mutex);
  return setting;
}

}  // namespace qelvo::platform::replace_test_hooks
#endif
