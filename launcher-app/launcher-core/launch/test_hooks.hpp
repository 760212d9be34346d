// Seams for tests of the game start (compiled only with QELVO_TEST_HOOKS): a shorter wait for the
// game's event, and a call between the last check of the executable and the start.
#pragma once

#ifdef QELVO_TEST_HOOKS
#include <chrono>
#include <functional>
#include <optional>

namespace qelvo::launch::test_hooks {

// Replaces the wait for the game's event in this process (none: the full wait again).
void set_game_event_wait(std::optional<std::chrono::milliseconds> wait);
// Called by start_game right before the game is started. Pass an empty function to remove it.
void set_before_game_start(std::function<void()> hook);

}  // namespace qelvo::launch::test_hooks
#endif
