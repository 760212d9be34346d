// Launch numbers through the headless launcher: every state carries the newest Play's number
// ("launchNumber"), and "game-exited" carries the number of the Play that started the ended game.
// Play's game start job fails after the game started (QELVO_GAME_START_FAULT=after-start), so
// Play is abandoned and only the watch holds the game; a second Play is then refused, either by
// its guard, before it takes a number, or by the ticket request, after it took the next one. The
// first game's end names launch 1 whatever the state it carries, so the page can tell it from the
// end of the second Play's game.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver_harness.hpp"
#include "driver_world.hpp"
#include "game_watch_failure_fixture.hpp"
#include "play_fixture.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;


struct RefusedPlay {
  const char* name;
  // The first game ends before the second Play, its watch held before it settles the state
  // (QELVO_GAME_WATCH_HOLD=after-release), and a status refresh makes the client ready again;
  // the second Play is refused at its ticket request. Otherwise the first game runs on and the
  // second Play is refused by its guard.
  bool after_its_number;
  std::uint64_t newest;  // the launch number of the states after the second Play
};

void PrintTo(const RefusedPlay& row, std::ostream* out) { *out << row.name; }

class LaunchNumberTest : public GameWatchFailureTest,
                         public ::testing::WithParamInterface<RefusedPlay> {
 protected:
  fs::path hold_file() const { return root_ / "watch-hold"; }
};

TEST_P(LaunchNumberTest, AnOlderGamesEndNamesItsOwnLaunch) {
  const RefusedPlay& row = GetParam();
  std::map<std::string, std::string> env = {{"QELVO_GAME_START_FAULT", "after-start"},
                                            {"QELVO_STAND_IN_GAME_DELAY_MS", "120000"}};
  if (row.after_its_number) env["QELVO_GAME_WATCH_HOLD"] = "after-release:" + hold_file().string();
  DriverRun& d = start(env);
  sign_in(d);
  EXPECT_EQ(answer_ok(d.call("get_state {}"))["launchNumber"], 0);
  EXPECT_EQ(refusal_of(d, "play {}"), kGameStartFailed);
  // The failed Play's state names its launch.
  EXPECT_EQ(answer_ok(d.call("get_state {}"))["launchNumber"], 1);

  long first = 0;
  if (row.after_its_number) {
    first = end_game(1);
    ASSERT_TRUE(wait_held(hold_file()));
    const json refreshed = answer_ok(d.call("refresh_status {}"));
    EXPECT_EQ(tag_of(refreshed, "clientDisposition"), "ready") << refreshed.dump();
    EXPECT_EQ(refreshed["launchNumber"], 1) << refreshed.dump();
    test_service::Fault refused;
    refused.status = 400;
    refused.times = 1;
    service_->fault("POST", kTicketRoute, refused);
    const std::string text = refusal_of(d, "play {}");
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, kNotReady);
  } else {
    EXPECT_EQ(refusal_of(d, "play {}"), kNotReady);
  }
  const json after = answer_ok(d.call("get_state {}"));
  EXPECT_EQ(after["launchNumber"], row.newest) << after.dump();

  d.take_events();
  if (row.after_its_number) {
    let_go(hold_file());
  } else {
    first = end_game(1);
  }
  const std::vector<json> exited = payloads(events_until(d, "game-exited", 60s), "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["processId"], first) << exited[0].dump();
  EXPECT_EQ(exited[0]["launchNumber"], 1) << exited[0].dump();
  EXPECT_EQ(exited[0]["state"]["launchNumber"], row.newest) << exited[0].dump();
  EXPECT_EQ(answer_ok(d.call("get_state {}"))["launchNumber"], row.newest);
  d.finish();
}

INSTANTIATE_TEST_SUITE_P(Refusals, LaunchNumberTest,
                         ::testing::Values(RefusedPlay{"BeforeItsNumber", false, 1},
                                           RefusedPlay{"AfterItsNumber", true, 2}),
                         [](const ::testing::TestParamInfo<RefusedPlay>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qelvo::testing
