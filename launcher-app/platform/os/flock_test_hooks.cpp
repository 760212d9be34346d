#include "platform/os/flock_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <mutex>
#include <utility>

namespace qelvo::platform::flock_test_hooks {
namespace {

std::mutex hook_mutex;
std::function<int(int)> hook;

}  // namespace

void set_before_lock(std::function<int(int)> next) {
  std::lock_guard lock(hook_mutex);
  hook = std::move(next);
}

int before_lock(int fd) {
  std::function<int(int)> f;
  {
    std::lock_guard lock(hook_mutex);
    f = hook;
  }
  return f ? f(fd) : 0;
}

}  // namespace qelvo::platform::flock_test_hooks

#endif
