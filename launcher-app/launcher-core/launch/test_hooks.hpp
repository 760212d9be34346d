// Seams for tests of the executable check and the game start (compiled only with QELVO_TEST_HOOKS):
// a shorter wait for the game's event, a wait for the game's end that fails, a read of how a Windows
// game's process ended that fails, and calls between two
// steps that a test can use to change the executable, or wait for the game, at that moment.
#pragma once

#ifdef QELVO_TEST_HOOKS
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qelvo::launch::test_hooks {

// Replaces the wait for the game's event in this process (none: the full wait again).
void set_game_event_wait(std::optional<std::chrono::milliseconds> wait);
// Called by start_game right before the game is started. Pass an empty function to remove it.
void set_before_game_start(std::function<void()> hook);
// Called by start_game with the game's process id right after the start, before the started image
// is compared with the held file. Pass an empty function to remove it.
void set_after_game_start(std::function<void(pid_t)> hook);
// Called by the Windows start once the starter reported the suspended game, right before the image
// the game runs is checked. Pass an empty function to remove it.
void set_before_started_image_check(std::function<void()> hook);
// Makes every later wait for a game's end fail at once with this system error number, without
// collecting the game (none: real waits again).
void set_game_wait_error(std::optional<int> error_number);
// Makes every later read of how an ended Windows game's Linux process ended fail with this system
// error number (none: real reads again).
void set_game_status_error(std::optional<int> error_number);
// Called by the executable check with the executable's path once its bytes were hashed and before
// its information is read again. Pass an empty function to remove it.
void set_after_executable_hashed(std::function<void(const std::string&)> hook);
// Called by start_game with the executable's path right before the path is looked up for the
// hand-off (after it was found to name the verified file). Pass an empty function to remove it.
void set_before_executable_lookup(std::function<void(const std::string&)> hook);

}  // namespace qelvo::launch::test_hooks
#endif
