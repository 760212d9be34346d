// Where the executable check and the game start call their test seams; without QELVO_TEST_HOOKS
// they compile to nothing.
//
// In test builds, QELVO_GAME_START_FAULT="before-start" or "after-start" makes the process's first
// game start fail unexpectedly (it throws, as a programming error would) right before the game is
// started, or right after it, while the game runs. QELVO_GAME_START_HOLD="before-start:<file>"
// holds every game start of the process right before the game is started, after the last check
// of the executable's path, until the test lets it go (platform/os/hold_file).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace qelvo::launch::hook_points {

#ifdef QELVO_TEST_HOOKS
std::optional<std::chrono::milliseconds> game_event_wait();
void before_game_start();
void after_game_start(pid_t pid);
void before_started_image_check();
std::optional<int> game_wait_error();
std::optional<int> game_status_error();
void after_executable_hashed(const std::string& path);
void before_executable_lookup(const std::string& path);
#else
inline std::optional<std::chrono::milliseconds> game_event_wait() { return std::nullopt; }
inline void before_game_start() {}
inline void after_game_start(pid_t) {}
inline void before_started_image_check() {}
inline std::optional<int> game_wait_error() { return std::nullopt; }
inline std::optional<int> game_status_error() { return std::nullopt; }
inline void after_executable_hashed(const std::string&) {}
inline void before_executable_lookup(const std::string&) {}
#endif

}  // namespace qelvo::launch::hook_points
