#include "launcher-core/install/pipeline_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <mutex>
#include <utility>

namespace qelvo::install::pipeline_test_hooks {
namespace {

std::mutex hook_mutex;
std::function<void(const unsigned char*, std::size_t)> hashing_hook;
std::function<void(std::size_t)> thread_start_hook;

// A copy of `hook` taken under the lock, so that it may be replaced while a copy runs.
template <typename Hook>
Hook current(const Hook& hook) {
  std::lock_guard lock(hook_mutex);
  return hook;
}

}  // namespace

void set_before_hashing(std::function<void(const unsigned char*, std::size_t)> next) {
  std::lock_guard lock(hook_mutex);
  hashing_hook = std::move(next);
}

void before_hashing(const unsigned char* data, std::size_t size) {
  if (auto f = current(hashing_hook)) f(data, size);
}

void set_before_thread_start(std::function<void(std::size_t)> next) {
  std::lock_guard lock(hook_mutex);
  thread_start_hook = std::move(next);
}

void before_thread_start(std::size_t thread) {
  if (auto f = current(thread_start_hook)) f(thread);
}

}  // namespace qelvo::install::pipeline_test_hooks

#endif
