// A game watch that fails once its game has ended while a status refresh is under way. Play's game
// start job fails after the game has started (QELVO_GAME_START_FAULT=after-start): Play is
// abandoned and frees the client-operation lock, and the watch alone holds the running game's
// client. The player's status refresh then runs and is held in its client step with its activity
// set (QELVO_REFRESH_HOLD), and the game ends, so the watch fails (QELVO_GAME_WATCH_FAULT) before
// it takes the client-operation lock. The watch's failure waits for that lock: nothing is reported
// while the refresh is held, the refresh answers its own outcome (the client ready), and
// "game-exited" then carries the exit code, the failure's text and the state the refresh left,
// which stays the launcher's state; Play starts the game again.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver_harness.hpp"
#include "driver_world.hpp"
#include "game_watch_failure_fixture.hpp"
#include "play_fixture.hpp"
#include "process_scan.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// How long a watch that did not wait for the refresh is given to report once it has failed.
constexpr auto kReportGrace = 2s;

// Where the watch fails after the game's end, before it would take the client-operation lock.
struct OverlapFault {
  const char* name;
  const char* point;  // QELVO_GAME_WATCH_FAULT
};

void PrintTo(const OverlapFault& fault, std::ostream* out) { *out << fault.name; }

class GameWatchRefreshOverlapTest : public GameWatchFailureTest,
                                    public ::testing::WithParamInterface<OverlapFault> {
 protected:
  fs::path hold_file() const { return root_ / "refresh-hold"; }
  // True once the watch's failure is recorded and the game's client is released.
  bool watch_failed() const {
    return count_of(panic_log(), kPanicRecord) == 1 && !lock_held_elsewhere(launch_lock());
  }
};

TEST_P(GameWatchRefreshOverlapTest, TheWatchWaitsForTheRefreshAndReportsTheStateItLeft) {
  DriverRun& d = start({{"QELVO_GAME_START_FAULT", "after-start"},
                        {"QELVO_GAME_WATCH_FAULT", GetParam().point},
                        {"QELVO_REFRESH_HOLD", hold_file().string()},
                        {"QELVO_STAND_IN_GAME_DELAY_MS", "120000"}});
  sign_in(d);
  EXPECT_EQ(refusal_of(d, "play {}"), kGameStartFailed);
  expect_abandoned_state(d);
  EXPECT_TRUE(lock_held_elsewhere(launch_lock()));
  d.take_events();

  // While the refresh is held: the game ends and the watch fails; then the refresh goes on.
  std::atomic<bool> let_go{false};
  std::atomic<long> pid{0};
  std::atomic<bool> held{false};
  std::atomic<bool> failed{false};
  std::thread game_end([&] {
    if (wait_until([&] { return read_text(hold_file().string()) == "held\n"; }, 120s)) {
      held = true;
      pid = end_game(1);
      failed = wait_until([&] { return watch_failed(); }, 60s);
      if (failed) std::this_thread::sleep_for(kReportGrace);
    }
    let_go = true;
    write_text(hold_file().string(), "go\n");
  });
  std::atomic<int> exited_while_held{0};
  std::optional<json> answer = d.call_watching("refresh_status {}", [&](const json& e) {
    if (e.value("event", "") == "game-exited" && !let_go) ++exited_while_held;
  });
  game_end.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(failed) << panic_log();
  EXPECT_EQ(exited_while_held, 0);

  ASSERT_TRUE(answer);
  const json refreshed = answer_ok(*answer);
  EXPECT_EQ(tag_of(refreshed, "clientDisposition"), "ready") << refreshed.dump();
  EXPECT_EQ(tag_of(refreshed, "activity"), "") << refreshed.dump();
  const std::vector<json> exited = payloads(events_until(d, "game-exited", 60s), "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["processId"], pid.load()) << exited[0].dump();
  EXPECT_EQ(exited[0]["exitCode"], 128 + SIGKILL) << exited[0].dump();
  EXPECT_EQ(exited[0].value("error", ""), kWatchFaultText) << exited[0].dump();
  EXPECT_EQ(exited[0]["state"], refreshed);
  EXPECT_EQ(answer_ok(d.call("get_state {}")), refreshed);

  d.take_events();
  expect_play_to_its_end(d, 2);
  d.finish();
}

INSTANTIATE_TEST_SUITE_P(Points, GameWatchRefreshOverlapTest,
                         ::testing::Values(OverlapFault{"AfterTheWait", "after-wait"},
                                           OverlapFault{"AfterTheClientIsReleased",
                                                        "after-release"}),
                         [](const ::testing::TestParamInfo<OverlapFault>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qelvo::testing
