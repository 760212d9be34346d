#include "platform/os/flock_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <utility>

#include "platform/base/hook_slot.hpp"

namespace qelvo::platform::flock_test_hooks {
namespace {

HookSlot<int(int)> before_lock_hook;

}  // namespace

void set_before_lock(std::function<int(int)> next) { before_lock_hook.set(std::move(next)); }

int before_lock(int fd) {
  const auto hook = before_lock_hook.get();
  return hook ? hook(fd) : 0;
}

}  // namespace qelvo::platform::flock_test_hooks

#endif
