#include "launcher-core/launch/game_event_wait.hpp"

#ifdef QELVO_TEST_HOOKS
#include <atomic>
#endif

namespace qelvo::launch {

#ifdef QELVO_TEST_HOOKS
namespace {
// Milliseconds; negative when unset.
std::atomic<long long> g_test_wait{-1};
}  // namespace

void test_hooks::set_game_event_wait(std::optional<std::chrono::milliseconds> wait) {
  g_test_wait.store(wait ? wait->count() : -1);
}

std::chrono::milliseconds game_event_wait() {
  const long long v = g_test_wait.load();
  return v >= 0 ? std::chrono::milliseconds(v) : kGameEventWait;
}
#else
std::chrono::milliseconds game_event_wait() { return kGameEventWait; }
#endif

}  // namespace qelvo::launch
