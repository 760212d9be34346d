// The resident memory of the runtime's game-watch threads: watches whose game ends at once are
// started one after another, as Play starts them, and the process's resident set is printed after
// the first and after every step of watches, with the watch threads still held. A holder that kept
// the thread of every finished watch would grow by one thread stack's touched pages per watch.
// Build it in the `run` preset: under the sanitizers every thread, joined or not, leaves some of
// the sanitizer's own records behind, so the resident set grows a little with each watch anyway.
//
// Usage: game_watch_bench [watches] [step]   (default: 400, 100)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/resident_memory.hpp"
#include "desktop/runtime/record/game_watch_threads.hpp"

using qelvo::bench::resident_kib;

int main(int argc, char** argv) {
  const long watches = argc > 1 ? std::atol(argv[1]) : 400;
  const long step = argc > 2 ? std::atol(argv[2]) : 100;
  if (watches < 1 || step < 1) {
    std::fprintf(stderr, "usage: game_watch_bench [watches >= 1] [step >= 1]\n");
    return 2;
  }
  qelvo::runtime::GameWatchThreads threads;
  long first = -1;
  std::printf("%8s %12s %12s %8s\n", "watches", "RSS KiB", "growth KiB", "held");
  for (long i = 1; i <= watches; ++i) {
    threads.start([] {}, {});
    if (!threads.wait_ended(std::chrono::minutes(1))) {
      std::fprintf(stderr, "watch %ld did not end within a minute\n", i);
      return 1;
    }
    if (i == 1 || i % step == 0 || i == watches) {
      const long now = resident_kib();
      if (i == 1) first = now;
      std::printf("%8ld %12ld %12ld %8zu\n", i, now, now - first, threads.held());
    }
  }
  return 0;
}
