#include "launcher-core/install/pipeline_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <mutex>
#include <utility>

namespace qelvo::install::pipeline_test_hooks {
namespace {

std::mutex hook_mutex;
std::function<void(const unsigned char*, std::size_t)> hook;

}  // namespace

void set_before_hashing(std::function<void(const unsigned char*, std::size_t)> next) {
  std::lock_guard lock(hook_mutex);
  hook = std::move(next);
}

void before_hashing(const unsigned char* data, std::size_t size) {
  std::function<void(const unsigned char*, std::size_t)> f;
  {
    std::lock_guard lock(hook_mutex);
    f = hook;
  }
  if (f) f(data, size);
}

}  // namespace qelvo::install::pipeline_test_hooks

#endif
