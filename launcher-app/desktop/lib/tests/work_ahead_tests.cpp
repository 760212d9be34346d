// Work started ahead of need: it runs on a thread of its own, settling never waits for it, and a
// thread that cannot be made ends nothing but the head start.
#include "desktop/lib/work_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace qelvo::launcher {
namespace {

using namespace std::chrono_literals;

// Waits up to 30 s for `flag`.
bool becomes_true(const std::atomic<bool>& flag) {
  for (int i = 0; i < 3000 && !flag.load(); ++i) std::this_thread::sleep_for(10ms);
  return flag.load();
}

TEST(WorkAhead, RunsTheWorkAndSettlesWithoutWaitingForIt) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    WorkAhead done([ran] { ran->store(true); });
    EXPECT_TRUE(done.started());
    ASSERT_TRUE(becomes_true(*ran));
  }

  // Work still running when the launcher is done with it is left to end on its own.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    WorkAhead slow([release, ended] {
      ASSERT_TRUE(becomes_true(*release));
      ended->store(true);
    });
    ASSERT_TRUE(slow.started());
    slow.settle();
  }
  EXPECT_FALSE(ended->load());
  release->store(true);
  EXPECT_TRUE(becomes_true(*ended));
}

#ifdef QELVO_TEST_HOOKS
TEST(WorkAhead, AThreadThatCannotBeMadeStartsNothing) {
  ::setenv("QELVO_LAUNCHER_WORK_AHEAD_FAULT", "create", 1);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    WorkAhead refused([ran] { ran->store(true); });
    EXPECT_FALSE(refused.started());
    refused.settle();
  }
  ::unsetenv("QELVO_LAUNCHER_WORK_AHEAD_FAULT");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran->load());
}
#endif

}  // namespace
}  // namespace qelvo::launcher
