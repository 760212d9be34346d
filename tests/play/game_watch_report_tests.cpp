// What the game watch reports when another operation acts between its settlement and its report,
// through the headless launcher with the watch's hold points (QELVO_GAME_WATCH_HOLD):
// - the watch has read the state to report and let the client-operation lock go, and is held
//   before "game-exited"; a command changes the state and answers it: "game-exited" then carries
//   that newer state, not the one the watch read, on every road of the watch;
// - Play's game start job fails after the game started (QELVO_GAME_START_FAULT=after-start), so
//   Play is abandoned and only the watch holds the game; once that game has ended the player
//   refreshes and plays again while its watch, its client released, is held before it settles
//   the state, or after it has read the state as its own and before it takes the
//   client-operation lock for its status refresh: the watch leaves the new game's state alone
//   (gameRunning), runs no refresh, and "game-exited" carries the state as it is, with the first
//   game's launch number where the state carries the second's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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

// The one "game-exited" that comes next (a test failure and null when not exactly one comes).
json next_game_exited(DriverRun& d) {
  const std::vector<json> exited = payloads(events_until(d, "game-exited", 60s), "game-exited");
  if (exited.size() != 1) {
    ADD_FAILURE() << exited.size() << " \"game-exited\" events";
    return json();
  }
  return exited[0];
}

// One road of the watch and the command that acts while the watch is held before its report.
struct ReportRoad {
  const char* name;
  const char* fault;    // QELVO_GAME_WATCH_FAULT, or empty
  bool client_changed;  // the executable is replaced while the game runs: the refresh road
  const char* command;  // answers a state newer than the one the watch read
};

void PrintTo(const ReportRoad& road, std::ostream* out) { *out << road.name; }

class GameWatchReportTest : public GameWatchFailureTest,
                            public ::testing::WithParamInterface<ReportRoad> {
 protected:
  fs::path hold_file() const { return root_ / "watch-hold"; }
};

TEST_P(GameWatchReportTest, GameExitedCarriesAStateThatWentOutBeforeIt) {
  const ReportRoad& road = GetParam();
  std::map<std::string, std::string> env = {
      {"QELVO_STAND_IN_GAME_DELAY_MS", "120000"},
      {"QELVO_GAME_WATCH_HOLD", "before-report:" + hold_file().string()}};
  if (*road.fault != '\0') env["QELVO_GAME_WATCH_FAULT"] = road.fault;
  DriverRun& d = start(env);
  sign_in(d);
  EXPECT_EQ(tag_of(answer_ok(d.call("play {}")), "phase"), "gameRunning");
  if (road.client_changed) replace_with_copy(executable());
  const long pid = end_game(1);

  ASSERT_TRUE(wait_held(hold_file()));
  const json newer = answer_ok(d.call(std::string(road.command) + " {}"));
  let_go(hold_file());
  const json exited = next_game_exited(d);
  EXPECT_EQ(exited["processId"], pid) << exited.dump();
  EXPECT_EQ(exited["exitCode"], 128 + SIGKILL) << exited.dump();
  if (*road.fault != '\0') {
    EXPECT_EQ(exited.value("error", ""), kWatchFaultText) << exited.dump();
  } else {
    EXPECT_TRUE(exited["error"].is_null()) << exited.dump();
  }
  EXPECT_EQ(exited["state"], newer);
  EXPECT_EQ(answer_ok(d.call("get_state {}")), newer);
  d.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, GameWatchReportTest,
    ::testing::Values(ReportRoad{"AnUnchangedClientThenSignOut", "", false, "logout"},
                      ReportRoad{"AChangedClientThenSignOut", "", true, "logout"},
                      ReportRoad{"AFailedWatchThenARefresh", "after-release", false,
                                 "refresh_status"}),
    [](const ::testing::TestParamInfo<ReportRoad>& info) { return std::string(info.param.name); });

// Where the first game's watch is held while the player plays again.
struct NewerLaunch {
  const char* name;
  const char* fault;  // QELVO_GAME_WATCH_FAULT, or empty
  const char* hold;   // QELVO_GAME_WATCH_HOLD's point
};

void PrintTo(const NewerLaunch& launch, std::ostream* out) { *out << launch.name; }

class GameWatchNewerLaunchTest : public GameWatchFailureTest,
                                 public ::testing::WithParamInterface<NewerLaunch> {
 protected:
  fs::path hold_file() const { return root_ / "watch-hold"; }
};

TEST_P(GameWatchNewerLaunchTest, TheWatchLeavesTheNewerGamesStateAlone) {
  const NewerLaunch& launch = GetParam();
  std::map<std::string, std::string> env = {
      {"QELVO_GAME_START_FAULT", "after-start"},
      {"QELVO_STAND_IN_GAME_DELAY_MS", "120000"},
      {"QELVO_GAME_WATCH_HOLD", std::string(launch.hold) + ":" + hold_file().string()}};
  if (*launch.fault != '\0') env["QELVO_GAME_WATCH_FAULT"] = launch.fault;
  DriverRun& d = start(env);
  sign_in(d);
  EXPECT_EQ(refusal_of(d, "play {}"), kGameStartFailed);

  // The first game ends; its watch is held before it settles the state (its client released),
  // and the player refreshes and plays again.
  const long first = end_game(1);
  ASSERT_TRUE(wait_held(hold_file()));
  const json refreshed = answer_ok(d.call("refresh_status {}"));
  EXPECT_EQ(tag_of(refreshed, "clientDisposition"), "ready") << refreshed.dump();
  const json second = answer_ok(d.call("play {}"));
  EXPECT_EQ(tag_of(second, "phase"), "gameRunning") << second.dump();
  EXPECT_EQ(tag_of(second, "activity"), "running") << second.dump();
  EXPECT_EQ(second["launchNumber"], 2) << second.dump();
  d.take_events();
  let_go(hold_file());

  const json exited = next_game_exited(d);
  EXPECT_EQ(exited["processId"], first) << exited.dump();
  EXPECT_EQ(exited["launchNumber"], 1) << exited.dump();
  EXPECT_EQ(exited["exitCode"], 128 + SIGKILL) << exited.dump();
  if (*launch.fault != '\0') {
    EXPECT_EQ(exited.value("error", ""), kWatchFaultText) << exited.dump();
  } else {
    EXPECT_TRUE(exited["error"].is_null()) << exited.dump();
  }
  EXPECT_EQ(exited["state"], second);
  EXPECT_EQ(answer_ok(d.call("get_state {}")), second);
  EXPECT_TRUE(lock_held_elsewhere(launch_lock()));

  // The second game's own watch settles its state.
  const long again = end_game(2);
  const json last = next_game_exited(d);
  EXPECT_EQ(last["processId"], again) << last.dump();
  EXPECT_EQ(last["launchNumber"], 2) << last.dump();
  EXPECT_EQ(last["state"]["launchNumber"], 2) << last.dump();
  EXPECT_TRUE(last["error"].is_null()) << last.dump();
  EXPECT_EQ(tag_of(last["state"], "clientDisposition"), "ready") << last.dump();
  EXPECT_FALSE(lock_held_elsewhere(launch_lock()));
  d.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Holds, GameWatchNewerLaunchTest,
    ::testing::Values(NewerLaunch{"AGameThatEnded", "", "after-release"},
                      NewerLaunch{"AWatchOnItsWayToTheRefresh", "", "before-lock"},
                      NewerLaunch{"AWatchThatFailedAfterTheGame", "after-release", "failed-end"}),
    [](const ::testing::TestParamInfo<NewerLaunch>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qelvo::testing
