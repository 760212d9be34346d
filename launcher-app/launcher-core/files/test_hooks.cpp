#include "launcher-core/files/test_hooks.hpp"

#include "launcher-core/files/hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <mutex>

namespace qelvo::files {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& before_open() {
  static std::function<void(const std::string&)> f;
  return f;
}
std::optional<std::uint64_t>& write_fault() {
  static std::optional<std::uint64_t> v;
  return v;
}

}  // namespace

namespace test_hooks {

void set_before_open(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hook_mutex());
  before_open() = std::move(hook);
}

void set_write_fault_after(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(hook_mutex());
  write_fault() = bytes;
}

}  // namespace test_hooks

namespace hook_points {

void before_open(const std::string& path) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lock(hook_mutex());
    f = files::before_open();
  }
  if (f) f(path);
}

std::optional<std::uint64_t> write_fault_after() {
  std::lock_guard lock(hook_mutex());
  return files::write_fault();
}

}  // namespace hook_points
}  // namespace qelvo::files
#endif
