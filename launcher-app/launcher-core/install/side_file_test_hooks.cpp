#include "launcher-core/install/side_file_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <utility>

#include "platform/base/hook_slot.hpp"

namespace qelvo::install::side_file_test_hooks {
namespace {

platform::HookSlot<void(const std::string&)> stale_removal_hook;

}  // namespace

void set_before_stale_removal(std::function<void(const std::string&)> next) {
  stale_removal_hook.set(std::move(next));
}

void before_stale_removal(const std::string& path) {
  if (const auto hook = stale_removal_hook.get()) hook(path);
}

}  // namespace qelvo::install::side_file_test_hooks

#endif
