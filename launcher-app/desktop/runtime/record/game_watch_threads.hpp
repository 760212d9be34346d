// The game watches' threads as the runtime record holds them: the verified client of a started game
// that a watch releases, and the registry of the watch threads, which the record joins before any
// other part of it ends. The watch itself (what a thread runs) is a client flow (flows/game_watch).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <source_location>
#include <thread>
#include <vector>

#include "launcher-core/install/verified_client.hpp"
#include "launcher-core/launch/client_executable.hpp"
#include "platform/base/thread_start.hpp"

namespace qelvo::runtime {

// The verified client of a started game: launch.lock, the verified target files and the held
// executable. Dropping it releases all of them.
struct HeldClient {
  install::VerifiedClient record;         // holds launch.lock and the verified target files
  launch::VerifiedExecutable executable;  // the held, verified executable
};

// The runtime's watch threads and whether they may still report.
//
// A watch reports (changes the state, runs the status refresh, emits events) only between
// begin_report() and end_report(), and begin_report() refuses once close() has been called: after
// the window has closed, a game that ends changes nothing and starts no refresh. wait_quiet() waits
// for the reports under way and tells whether any watch thread still runs (a game still running);
// the program then ends its process rather than wait for the game. The destructor joins the
// threads: it waits only for watches whose game has already ended, or for every game when close()
// was never called (the headless driver, which reports every game before it ends).
//
// A thread whose body has ended is joined by the next watch thread that ends (no thread joins
// itself), or by the destructor: at any time at most one thread whose body has ended is held
// unjoined, so the stacks of finished watches do not pile up over many Plays.
class GameWatchThreads {
 public:
  GameWatchThreads() = default;
  GameWatchThreads(const GameWatchThreads&) = delete;
  GameWatchThreads& operator=(const GameWatchThreads&) = delete;
  ~GameWatchThreads() { join_all(); }

  // Starts `body` on a thread of its own; what escapes it is recorded as a panic and handed to
  // `on_panic`. Throws std::system_error when the thread cannot be made.
  void start(std::function<void()> body, platform::OnPanic on_panic,
             const std::source_location& where = std::source_location::current());
  // True when the calling watch may report; it must then call end_report() when done.
  bool begin_report();
  void end_report();
  // No report begins after this.
  void close();
  // Waits at most `limit` for the reports under way; true when no watch thread runs any more (so
  // destroying the runtime waits for nothing).
  bool wait_quiet(std::chrono::milliseconds limit);
  // Waits at most `limit` until no watch thread runs; true when none does.
  bool wait_ended(std::chrono::milliseconds limit);
  // The watch threads not yet joined: those whose body runs, and at most one whose body has ended.
  std::size_t held();
  void join_all();
  // Held until this object is destroyed or the process ends.
  void keep_until_exit(HeldClient held);

 private:
  void thread_ended();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::size_t reporting_ = 0;  // watches between begin_report and end_report
  std::size_t running_ = 0;    // watch threads whose body has not ended
  std::vector<std::thread> threads_;  // started, body not ended (room reserved for one more)
  std::thread ended_;                 // body ended, not joined yet (not joinable: none)
  std::vector<HeldClient> kept_;
};

}  // namespace qelvo::runtime
