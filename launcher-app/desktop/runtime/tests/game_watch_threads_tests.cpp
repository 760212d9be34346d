// The watch threads' holder joins the threads of finished watches as they end: however many watches
// have come and gone, one after another or many at once, it holds the running ones and at most one
// that has ended; the destructor joins what is left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <string>

#include "desktop/runtime/record/game_watch_threads.hpp"

namespace qelvo::runtime {
namespace {

using namespace std::chrono_literals;

TEST(GameWatchThreads, FinishedWatchesAreJoinedAsTheNextOneEnds) {
  struct Case {
    std::size_t rounds;
    std::size_t per_round;  // watches started together, ending together
  };
  const Case cases[] = {{200, 1}, {1, 32}, {20, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rounds) + " rounds of " + std::to_string(c.per_round));
    std::atomic<std::size_t> bodies_ended{0};
    {
      GameWatchThreads watches;
      for (std::size_t round = 0; round < c.rounds; ++round) {
        const std::size_t before = watches.held();
        ASSERT_LE(before, 1u);
        std::promise<void> open;
        const std::shared_future<void> gate = open.get_future().share();
        for (std::size_t i = 0; i < c.per_round; ++i) {
          watches.start([gate, &bodies_ended] {
            gate.wait();
            ++bodies_ended;
          }, {});
        }
        EXPECT_EQ(watches.held(), before + c.per_round);
        open.set_value();
        ASSERT_TRUE(watches.wait_ended(120s));
        EXPECT_EQ(watches.held(), 1u);
      }
    }
    EXPECT_EQ(bodies_ended.load(), c.rounds * c.per_round);
  }
}

}  // namespace
}  // namespace qelvo::runtime
