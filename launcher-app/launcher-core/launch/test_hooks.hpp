// Seams for tests of the game start (compiled only with QELVO_TEST_HOOKS): a shorter wait for the
// game's event, a call between the last check of the executable and the start, and a wait for the
// game's end that fails.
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
// Makes every later wait for a game's end fail at once with this system error number, without
// collecting the game (none: real waits again).
void set_game_wait_error(std::optional<int> error_number);

}  // namespace qelvo::launch::test_hooks
#endif
