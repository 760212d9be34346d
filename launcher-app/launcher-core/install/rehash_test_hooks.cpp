#include "launcher-core/install/rehash_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <utility>

#include "platform/base/hook_slot.hpp"

namespace qelvo::install::rehash_test_hooks {
namespace {

platform::HookSlot<void(std::string_view)> rehash_hook;

}  // namespace

void set_before_rehash(std::function<void(std::string_view)> next) {
  rehash_hook.set(std::move(next));
}

void before_rehash(std::string_view part) {
  if (const auto hook = rehash_hook.get()) hook(part);
}

}  // namespace qelvo::install::rehash_test_hooks

#endif
