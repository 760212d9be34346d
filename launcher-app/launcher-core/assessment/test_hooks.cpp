#include "launcher-core/assessment/test_hooks.hpp"

#include "launcher-core/assessment/hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <array>
#include <atomic>
#include <mutex>

namespace qelvo::assessment {
namespace {

std::array<std::atomic<std::uint64_t>, 4>& counts() {
  static std::array<std::atomic<std::uint64_t>, 4> c{};
  return c;
}
std::mutex& check_mutex() {
  static std::mutex m;
  return m;
}
std::function<Status<locks::RunningClientError>()>& running_check() {
  static std::function<Status<locks::RunningClientError>()> f;
  return f;
}

}  // namespace

namespace test_hooks {

std::uint64_t hash_count(files::TargetId target) {
  return counts()[static_cast<std::size_t>(target)].load();
}

void reset_hash_counts() {
  for (auto& c : counts()) c.store(0);
}

void set_running_client_check(std::function<Status<locks::RunningClientError>()> check) {
  std::lock_guard lock(check_mutex());
  running_check() = std::move(check);
}

}  // namespace test_hooks

namespace hook_points {

void target_hashed(files::TargetId target) {
  counts()[static_cast<std::size_t>(target)].fetch_add(1);
}

Status<locks::RunningClientError> find_running_client() {
  std::function<Status<locks::RunningClientError>()> f;
  {
    std::lock_guard lock(check_mutex());
    f = running_check();
  }
  return f ? f() : locks::find_running_client();
}

}  // namespace hook_points
}  // namespace qelvo::assessment
#endif
