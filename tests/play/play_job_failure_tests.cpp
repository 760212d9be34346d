// Play's blocking jobs failing unexpectedly (a test-build fault point throws, as a programming error
// would): in the Play-time scan while it holds launch.lock, in the game start before the game is
// started, and in the game start after the game has started. Each abandons Play with its text
// (the scan's description, or "a background task failed: " and it for the game start) and frees
// the client-operation permit, so the status refresh runs and the next Play starts the game. A
// game that already runs keeps its watch: its client stays held until it ends, then the watch
// refreshes the status and reports the game with its exit code.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_harness.hpp"
#include "driver_world.hpp"
#include "play_fixture.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct JobFault {
  const char* name;
  const char* variable;  // the fault point's switch
  const char* value;
  const char* text;    // Play's answer
  bool ticket_issued;  // the fault comes after the ticket request
  bool game_started;   // the fault comes after the game's start
};

void PrintTo(const JobFault& fault, std::ostream* out) { *out << fault.name; }

class PlayJobFailureTest : public PlayDriverTest, public ::testing::WithParamInterface<JobFault> {};

TEST_P(PlayJobFailureTest, PlayIsAbandonedWithTheTextAndTheNextPlayStartsTheGame) {
  const JobFault& fault = GetParam();
  // A started game runs until the checks below are done; the watch reports it afterwards.
  DriverRun& d = start(
      {{fault.variable, fault.value}, {"QELVO_STAND_IN_GAME_EXIT", "6"}, game_runs_until_ended()});
  sign_in(d);
  EXPECT_EQ(refusal_of(d, "play {}"), fault.text);

  expect_abandoned_state(d);
  EXPECT_EQ(service_->issued_tickets().size(), fault.ticket_issued ? 1u : 0u);
  const fs::path lock = home_.app_dir() / "launch.lock";

  if (fault.game_started) {
    // The game runs on, watched: its client stays held until it has ended, and the watch's status
    // refresh makes the client ready again.
    EXPECT_TRUE(lock_held_elsewhere(lock));
    const std::vector<GameRecord> records = wait_for_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].check, "ok");
    end_the_game();
    const std::vector<json> exited = payloads(events_until(d, "game-exited", 90s), "game-exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0]["exitCode"], 6) << exited[0].dump();
    EXPECT_TRUE(exited[0]["error"].is_null()) << exited[0].dump();
    EXPECT_EQ(exited[0]["processId"], records[0].pid) << exited[0].dump();
    EXPECT_EQ(tag_of(exited[0]["state"], "clientDisposition"), "ready") << exited[0].dump();
    EXPECT_FALSE(lock_held_elsewhere(lock));
  } else {
    EXPECT_FALSE(lock_held_elsewhere(lock));
    EXPECT_FALSE(fs::exists(record_file()));
    EXPECT_TRUE(payloads(d.take_events(), "game-exited").empty());
    const json refreshed = answer_ok(d.call("refresh_status {}"));
    EXPECT_EQ(tag_of(refreshed, "clientDisposition"), "ready") << refreshed.dump();
  }
  // The next game runs until the test ends it: a game that ended at once could have its watch's
  // status refresh under way before Play answers, and the answer would carry that newer state.
  hold_the_next_game();
  d.take_events();

  const json started = answer_ok(d.call("play {}"));
  EXPECT_EQ(tag_of(started, "phase"), "gameRunning") << started.dump();
  end_the_game();
  const std::vector<json> exited = payloads(events_until(d, "game-exited", 90s), "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["exitCode"], 6) << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "clientDisposition"), "ready") << exited[0].dump();
  const std::vector<GameRecord> records = game_records(record_file());
  ASSERT_EQ(records.size(), fault.game_started ? 2u : 1u);
  EXPECT_EQ(records.back().check, "ok");
  d.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlayJobFailureTest,
    ::testing::Values(JobFault{"InTheScan", "QELVO_PLAY_FAULT", "scan",
                               "the job failed: play scan fault point", false, false},
                      JobFault{"BeforeTheGameStarts", "QELVO_GAME_START_FAULT", "before-start",
                               kGameStartFailed, true, false},
                      JobFault{"AfterTheGameStarted", "QELVO_GAME_START_FAULT", "after-start",
                               kGameStartFailed, true, true}),
    [](const ::testing::TestParamInfo<JobFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qelvo::testing
