// The runtime's game watch: once Play has started the game, a thread of the runtime waits until the
// game has ended, releases the verified client (launch.lock and the held files), brings the state
// out of gameRunning, refreshes the status when the client may have changed, and emits
// "game-exited" with the exit code, an error text and the state to report. A game that ended
// without an exit code that tells how (a Windows game ended by a signal, or whose starter could
// not report its end; launch::GameEnd) is settled the same way, and "game-exited" carries no exit
// code and the end's error text (rather than a failed refresh's).
//
// A watch whose wait fails, whose body fails unexpectedly (recorded as a panic) before the game
// was seen to end, or that cannot be started at all, ends the same way: "game-exited" with no
// exit code and the error text, the state still gameRunning, and the verified client kept until
// the process ends, so no client flow runs beside a game that may still be running. A body that
// fails once the game has ended (reconfirming or releasing the client, settling the state, during
// the status refresh) ends with the client released, the state settled where the player can act
// again (as a status refresh whose client step failed leaves it, unless the refresh had already
// settled it), and "game-exited" with the exit code and "a background task failed: " and the
// failure's text.
//
// A watch settles the state only while its game's launch is the newest: once another Play has
// begun (possible only after this game's start job failed, which left Play abandoned), the state
// is that Play's or its game's, and the watch reports it as it is. The state "game-exited" carries
// obeys the rule of every state sent to the page: when a newer one went out before it, the newer
// one is carried.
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
  std::uint64_t launch_number = 0;  // the Play that started the game (RuntimeState::launch_number)
  std::string client_root;              // the folder Play used
  launch::LaunchedGame game;
  HeldClient held;
};

// Starts the watch on a thread of `runtime.game_watches` and returns at once. When the watch
// cannot be started (no thread, no memory), the game is reported like a watch whose wait failed.
void spawn_game_watch(LauncherRuntime& runtime, GameWatchStart start);

}  // namespace qelvo::runtime
