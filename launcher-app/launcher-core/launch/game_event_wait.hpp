// How long the game start waits for the game's event before it counts the game as started anyway.
// Test builds can shorten it (test_hooks.hpp); other builds always wait the full time.
#pragma once

#include <chrono>

namespace qelvo::launch {

inline constexpr std::chrono::milliseconds kGameEventWait{30000};

// kGameEventWait, or the test build's shorter value when one is set.
std::chrono::milliseconds game_event_wait();

}  // namespace qelvo::launch
