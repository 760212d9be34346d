#include "launcher-core/install/sparse_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <mutex>
#include <utility>

namespace qelvo::install::sparse_test_hooks {
namespace {

std::mutex hook_mutex;
std::function<void(std::string_view)> hook;

}  // namespace

void set_before_rehash(std::function<void(std::string_view)> next) {
  std::lock_guard lock(hook_mutex);
  hook = std::move(next);
}

void before_rehash(std::string_view part) {
  std::function<void(std::string_view)> f;
  {
    std::lock_guard lock(hook_mutex);
    f = hook;
  }
  if (f) f(part);
}

}  // namespace qelvo::install::sparse_test_hooks

#endif
