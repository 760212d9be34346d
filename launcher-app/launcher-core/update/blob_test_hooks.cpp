#include "launcher-core/update/blob_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <mutex>
#include <utility>

namespace qelvo::update::blob_test_hooks {
namespace {

struct Hooks {
  std::mutex mutex;
  std::function<void(const std::string&, std::uint64_t)> after_recheck_block;
  std::function<void(const std::string&)> before_publish;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

void set_after_recheck_block(std::function<void(const std::string&, std::uint64_t)> hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().after_recheck_block = std::move(hook);
}

void set_before_publish(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().before_publish = std::move(hook);
}

void after_recheck_block(const std::string& path, std::uint64_t count) {
  std::function<void(const std::string&, std::uint64_t)> f;
  {
    std::lock_guard lock(hooks().mutex);
    f = hooks().after_recheck_block;
  }
  if (f) f(path, count);
}

void before_publish(const std::string& final_path) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lock(hooks().mutex);
    f = hooks().before_publish;
  }
  if (f) f(final_path);
}

}  // namespace qelvo::update::blob_test_hooks
#endif
