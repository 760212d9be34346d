#include "launcher-core/install/side_file_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <mutex>
#include <utility>

namespace qelvo::install::side_file_test_hooks {
namespace {

std::mutex hook_mutex;
std::function<void(const std::string&)> hook;

}  // namespace

void set_before_stale_removal(std::function<void(const std::string&)> next) {
  std::lock_guard lock(hook_mutex);
  hook = std::move(next);
}

void before_stale_removal(const std::string& path) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lock(hook_mutex);
    f = hook;
  }
  if (f) f(path);
}

}  // namespace qelvo::install::side_file_test_hooks

#endif
