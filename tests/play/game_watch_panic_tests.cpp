// A game watch whose body fails unexpectedly (the test build's fault point throws right before the
// watch waits for the game): the failure is recorded in panic.log, the launcher goes on, and the
// watch ends like one whose wait failed: one "game-exited" without an exit code and with the
// failure's text, the state still gameRunning, and the client held until the launcher ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_harness.hpp"
#include "play_fixture.hpp"
#include "process_scan.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(PlayDriverTest, AWatchThatFailsUnexpectedlyIsRecordedAndEndsLikeAFailedWait) {
  DriverRun& d =
      start({{"QELVO_STAND_IN_GAME_DELAY_MS", "120000"}, {"QELVO_GAME_WATCH_FAULT", "throw"}});
  sign_in(d);
  EXPECT_EQ(tag_of(answer_ok(d.call("play {}")), "phase"), "gameRunning");
  const std::vector<json> events = events_until(d, "game-exited", 60s);
  const std::vector<json> exited = payloads(events, "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(payloads(events, "state-changed").size(), 1u);  // Play's own first step
  EXPECT_TRUE(exited[0]["exitCode"].is_null()) << exited[0].dump();
  EXPECT_EQ(exited[0].value("error", ""), "a background task failed: game watch fault point")
      << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "phase"), "gameRunning") << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "activity"), "running") << exited[0].dump();

  // One panic record, with the failure's text.
  const std::string log = read_text((home_.app_dir() / "logs" / "panic.log").string());
  EXPECT_EQ(count_of(log, "=== panic at unix "), 1u) << log;
  EXPECT_NE(log.find(":\ngame watch fault point\n"), std::string::npos) << log;

  // The launcher goes on, and the running game's client stays held.
  const fs::path lock = home_.app_dir() / "launch.lock";
  EXPECT_TRUE(flock_held(lock));
  const json state = answer_ok(d.call("get_state {}"));
  EXPECT_EQ(tag_of(state, "phase"), "gameRunning") << state.dump();
  EXPECT_EQ(tag_of(state, "activity"), "running") << state.dump();
  EXPECT_FALSE(d.call("play {}").contains("ok"));

  // The launcher's end releases the client; the game, not waited for, still runs.
  d.finish();
  EXPECT_FALSE(flock_held(lock));
  EXPECT_EQ(end_processes_below(client_.string()), 1);
}

}  // namespace
}  // namespace qelvo::testing
