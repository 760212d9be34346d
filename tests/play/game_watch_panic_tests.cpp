// A game watch that fails unexpectedly (the test build's fault points throw, as a programming error
// in the watch would; each fires once per launcher). The failure is recorded in panic.log and the
// launcher goes on; how the watch ends depends on whether the game was seen to end:
// - before the wait, the game may still run: one "game-exited" without an exit code and with the
//   failure's text, the state still gameRunning, and the client held until the launcher ends;
// - after the wait (with the client still held, once it is released, after the state left
//   gameRunning, or inside the status refresh), the game has ended: "game-exited" carries the exit
//   code and the failure's text, the client is released, and the state is where the player can
//   act again, so the next status refresh makes the client ready and Play starts the game again.
// A watch that cannot be started at all (an allocation fails) reports the game like a failed wait,
// without a panic: the client stays held until the launcher ends, and the next start plays again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_harness.hpp"
#include "game_watch_failure_fixture.hpp"
#include "play_fixture.hpp"
#include "process_scan.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const char kRefreshBusy[] = "refresh is unavailable while a client operation is active";

TEST_F(GameWatchFailureTest, AFailureBeforeTheWaitIsRecordedAndEndsLikeAFailedWait) {
  DriverRun& d = start(
      {{"QELVO_STAND_IN_GAME_DELAY_MS", "120000"}, {"QELVO_GAME_WATCH_FAULT", "before-wait"}});
  sign_in(d);
  EXPECT_EQ(tag_of(answer_ok(d.call("play {}")), "phase"), "gameRunning");
  const std::vector<json> events = events_until(d, "game-exited", 60s);
  const std::vector<json> exited = payloads(events, "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(payloads(events, "state-changed").size(), 1u);  // Play's own first step
  EXPECT_TRUE(exited[0]["exitCode"].is_null()) << exited[0].dump();
  EXPECT_EQ(exited[0].value("error", ""), kWatchFaultText) << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "phase"), "gameRunning") << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "activity"), "running") << exited[0].dump();

  // One panic record, with the failure's text.
  const std::string log = panic_log();
  EXPECT_EQ(count_of(log, kPanicRecord), 1u) << log;
  EXPECT_NE(log.find(":\ngame watch fault point\n"), std::string::npos) << log;

  // The launcher goes on, and the running game's client stays held.
  EXPECT_TRUE(lock_held_elsewhere(launch_lock()));
  const json state = answer_ok(d.call("get_state {}"));
  EXPECT_EQ(tag_of(state, "phase"), "gameRunning") << state.dump();
  EXPECT_EQ(tag_of(state, "activity"), "running") << state.dump();
  EXPECT_FALSE(d.call("play {}").contains("ok"));

  // The launcher's end releases the client; the game, not waited for, still runs.
  d.finish();
  EXPECT_FALSE(lock_held_elsewhere(launch_lock()));
  EXPECT_EQ(end_processes_below(client_.string()), 1);
}

// A point of the watch after the game's end.
struct WatchFault {
  const char* name;
  const char* point;    // QELVO_GAME_WATCH_FAULT
  bool client_changed;  // the executable is replaced while the game runs: the refresh road
};

void PrintTo(const WatchFault& fault, std::ostream* out) { *out << fault.name; }

class GameWatchEndFailureTest : public GameWatchFailureTest,
                                public ::testing::WithParamInterface<WatchFault> {};

TEST_P(GameWatchEndFailureTest, TheGameIsReportedWithItsExitCodeAndThePlayerCanPlayAgain) {
  const WatchFault& fault = GetParam();
  DriverRun& d =
      start({{"QELVO_STAND_IN_GAME_DELAY_MS", "120000"}, {"QELVO_GAME_WATCH_FAULT", fault.point}});
  sign_in(d);
  EXPECT_EQ(tag_of(answer_ok(d.call("play {}")), "phase"), "gameRunning");
  d.take_events();
  if (fault.client_changed) replace_with_copy(executable());
  const long pid = end_game(1);

  const std::vector<json> events = events_until(d, "game-exited", 60s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("event", ""), "game-exited");
  const std::vector<json> exited = payloads(events, "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["processId"], pid) << exited[0].dump();
  EXPECT_EQ(exited[0]["exitCode"], 128 + SIGKILL) << exited[0].dump();
  EXPECT_EQ(exited[0].value("error", ""), kWatchFaultText) << exited[0].dump();
  // Checking with nothing running and no verdict: the refresh is open, Play waits for it.
  const json& after = exited[0]["state"];
  EXPECT_EQ(tag_of(after, "phase"), "checking") << after.dump();
  EXPECT_EQ(tag_of(after, "activity"), "") << after.dump();
  EXPECT_EQ(tag_of(after, "clientDisposition"), "") << after.dump();
  EXPECT_EQ(tag_of(after, "clientAction"), "") << after.dump();
  EXPECT_EQ(tag_of(after, "authentication"), "signedIn") << after.dump();
  EXPECT_EQ(answer_ok(d.call("get_state {}")), after);

  const std::string log = panic_log();
  EXPECT_EQ(count_of(log, kPanicRecord), 1u) << log;
  EXPECT_NE(log.find(":\ngame watch fault point\n"), std::string::npos) << log;
  EXPECT_FALSE(lock_held_elsewhere(launch_lock()));

  EXPECT_EQ(refusal_of(d, "play {}"), kNotReady);
  const json refreshed = answer_ok(d.call("refresh_status {}"));
  EXPECT_EQ(tag_of(refreshed, "clientDisposition"), "ready") << refreshed.dump();
  EXPECT_EQ(tag_of(refreshed, "clientAction"), "playManaged") << refreshed.dump();
  d.take_events();
  expect_play_to_its_end(d, 2);
  d.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Points, GameWatchEndFailureTest,
    ::testing::Values(WatchFault{"AfterTheWait", "after-wait", false},
                      WatchFault{"AfterTheClientIsReleased", "after-release", false},
                      WatchFault{"BeforeTheStatusRefresh", "before-refresh", true},
                      WatchFault{"InsideTheStatusRefresh", "in-refresh", true}),
    [](const ::testing::TestParamInfo<WatchFault>& info) { return std::string(info.param.name); });

TEST_F(GameWatchFailureTest, AWatchThatCannotStartKeepsTheClientHeldUntilTheLauncherEnds) {
  DriverRun& d =
      start({{"QELVO_STAND_IN_GAME_DELAY_MS", "120000"}, {"QELVO_GAME_WATCH_FAULT", "spawn"}});
  sign_in(d);
  const json started = answer_ok(d.call("play {}"));
  EXPECT_EQ(tag_of(started, "phase"), "gameRunning") << started.dump();
  const std::vector<json> exited = payloads(events_until(d, "game-exited", 60s), "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_TRUE(exited[0]["exitCode"].is_null()) << exited[0].dump();
  EXPECT_EQ(exited[0].value("error", ""), "a background task failed: std::bad_alloc")
      << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "phase"), "gameRunning") << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "activity"), "running") << exited[0].dump();

  // The game runs on unwatched, so its client stays held and nothing that needs the client runs.
  const std::vector<GameRecord> records = wait_for_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(exited[0]["processId"], records[0].pid) << exited[0].dump();
  EXPECT_TRUE(lock_held_elsewhere(launch_lock()));
  EXPECT_EQ(refusal_of(d, "play {}"), kNotReady);
  EXPECT_EQ(refusal_of(d, "refresh_status {}"), kRefreshBusy);
  d.finish();
  EXPECT_FALSE(lock_held_elsewhere(launch_lock()));
  EXPECT_EQ(end_processes_below(client_.string()), 1);

  // Once the game has ended, the next start plays again.
  DriverRun& again = start({{"QELVO_STAND_IN_GAME_DELAY_MS", "120000"}});
  sign_in(again);
  expect_play_to_its_end(again, 2);
  again.finish();
}

}  // namespace
}  // namespace qelvo::testing
