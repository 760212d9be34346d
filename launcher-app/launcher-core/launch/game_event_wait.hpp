// How long the game start waits for the game's event before it counts the game as started anyway.
// Test builds can shorten it; other builds always wait the full time.
#pragma once

#include <chrono>
#include <optional>

namespace qelvo::launch {

inline constexpr std::chrono::milliseconds kGameEventWait{30000};

// kGameEventWait, or the test build's shorter value when one is set.
std::chrono::milliseconds game_event_wait();

#ifdef QELVO_TEST_HOOKS
namespace test_hooks {
// Replaces the wait in this process (none: the full wait again).
void set_game_event_wait(std::optional<std::chrono::milliseconds> wait);
}  // namespace test_hooks
#endif

}  // namespace qelvo::launch
