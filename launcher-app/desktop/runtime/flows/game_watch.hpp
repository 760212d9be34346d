// The runtime's game watch: once Play has started the game, a thread of the runtime waits until the
// game has ended, releases the verified client (launch.lock and the held files), brings the state
// out of gameRunning, refreshes the status when the client may have changed, and emits
// "game-exited" with the exit code, an error text and the state to report.
//
// A watch whose wait fails, or whose body fails unexpectedly (recorded as a panic), ends the same
// way: "game-exited" with no exit code and the error text, the state still gameRunning, and the
// verified client kept until the process ends, so no client flow runs beside a game that may
// still be running.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/runtime/record/game_watch_threads.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/launch/game_start.hpp"

namespace qelvo::runtime {

class LauncherRuntime;

// What Play hands to the watch; everything is moved into the watch's thread.
struct GameWatchStart {
  content_v2::VerifiedRelease release;  // the release the game was launched with
  std::uint64_t selection_generation = 0;
  std::string client_root;  // the folder Play used
  launch::LaunchedGame game;
  HeldClient held;
};

// Starts the watch on a thread of `runtime.game_watches` and returns at once. When no thread can
// be made, the game is reported like a watch that failed.
void spawn_game_watch(LauncherRuntime& runtime, GameWatchStart start);

}  // namespace qelvo::runtime
