// The runtime's game watch: once Play has started the game, a thread of the runtime waits until the
// game has ended, releases the verified client (launch.lock and the held files), brings the state
// out of gameRunning, refreshes the status when the client may have changed, and emits
// "game-exited" with the exit code, an error text and the state to report.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/verified_client.hpp"
#include "launcher-core/launch/client_executable.hpp"
#include "launcher-core/launch/game_start.hpp"

namespace qelvo::runtime {

class LauncherRuntime;

// The verified client of a started game: launch.lock, the verified target files and the held
// executable. Dropping it releases all of them.
struct HeldClient {
  install::VerifiedClient record;         // holds launch.lock and the verified target files
  launch::VerifiedExecutable executable;  // the held, verified executable
};

// What Play hands to the watch; everything is moved into the watch's thread.
struct GameWatchStart {
  content_v2::VerifiedRelease release;  // the release the game was launched with
  std::uint64_t selection_generation = 0;
  std::string client_root;  // the folder Play used
  launch::LaunchedGame game;
  HeldClient held;
};

// The runtime's watch threads. join_all waits for every watch, so the runtime is torn down only
// after each started game has ended and been reported. A game whose end could not be waited for
// leaves its verified client here: launch.lock stays locked and the files stay open until the
// runtime ends, so no client flow runs beside a game that may still be running.
class GameWatchThreads {
 public:
  GameWatchThreads() = default;
  GameWatchThreads(const GameWatchThreads&) = delete;
  GameWatchThreads& operator=(const GameWatchThreads&) = delete;
  ~GameWatchThreads() { join_all(); }

  void start(std::function<void()> body);
  void join_all();
  // Held until this object is destroyed.
  void keep_until_exit(HeldClient held);

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<HeldClient> kept_;
};

// Starts the watch on a thread of `runtime.game_watches` and returns at once.
void spawn_game_watch(LauncherRuntime& runtime, GameWatchStart start);

}  // namespace qelvo::runtime
