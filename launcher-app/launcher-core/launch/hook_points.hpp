// Where the game start calls its test seams; without QELVO_TEST_HOOKS they compile to nothing.
#pragma once

#include <chrono>
#include <optional>

namespace qelvo::launch::hook_points {

#ifdef QELVO_TEST_HOOKS
std::optional<std::chrono::milliseconds> game_event_wait();
void before_game_start();
std::optional<int> game_wait_error();
#else
inline std::optional<std::chrono::milliseconds> game_event_wait() { return std::nullopt; }
inline void before_game_start() {}
inline std::optional<int> game_wait_error() { return std::nullopt; }
#endif

}  // namespace qelvo::launch::hook_points
