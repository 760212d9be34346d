// Two answers delivered in the opposite order of their reads, through the headless launcher: the
// one read first is held right before its answer is delivered (QELVO_ANSWER_HOLD) while the other
// runs and answers; let go, it carries what the other one answered, so the page that takes it last
// is not left on an older state or older settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver_harness.hpp"
#include "driver_world.hpp"
#include "game_watch_failure_fixture.hpp"
#include "play_fixture.hpp"

namespace qelvo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// get_state reads the state (the client ready) and is held. Play emits its verifying state, starts
// the game and answers gameRunning, a state that goes out with its answer only. The held get_state
// carries gameRunning.
TEST_F(GameWatchFailureTest, AnAnswerReadBeforeANewerAnswerCarriesTheNewerState) {
  const std::filesystem::path hold = root_ / "answer-hold";
  DriverRun& d = start({{"QELVO_ANSWER_HOLD", "get_state:" + hold.string()},
                        {"QELVO_STAND_IN_GAME_DELAY_MS", "120000"}});
  sign_in(d);

  const int read_first = d.send("get_state {}");
  ASSERT_TRUE(wait_held(hold));
  const json played = answer_ok(d.call("play {}"));
  EXPECT_EQ(tag_of(played, "phase"), "gameRunning") << played.dump();
  EXPECT_EQ(tag_of(played, "activity"), "running") << played.dump();
  let_go(hold);
  const std::optional<json> delivered_last = d.answer_to(read_first);
  ASSERT_TRUE(delivered_last);
  EXPECT_EQ(answer_ok(*delivered_last), played);
  EXPECT_EQ(answer_ok(d.call("get_state {}")), played);

  d.take_events();
  const long pid = end_game(1);
  const std::vector<json> exited = payloads(events_until(d, "game-exited", 60s), "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["processId"], pid) << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "clientDisposition"), "ready") << exited[0].dump();
  d.finish();
}

// get_settings reads the settings (the title bar on) and is held; set_window_decorations turns the
// title bar off and answers. The held get_settings carries the title bar off, numbered no lower
// than the answer before it (the settings read for a page in that answer's place count as gone
// out too, and are numbered after it).
TEST_F(GameWatchFailureTest, ASettingsAnswerReadBeforeANewerOneCarriesTheNewerSettings) {
  const std::filesystem::path hold = root_ / "answer-hold";
  DriverRun& d = start({{"QELVO_ANSWER_HOLD", "get_settings:" + hold.string()}});
  const int read_first = d.send("get_settings {}");
  ASSERT_TRUE(wait_held(hold));
  json changed = answer_ok(d.call(R"(set_window_decorations {"enabled":false})"));
  EXPECT_EQ(changed["windowDecorations"], false) << changed.dump();
  let_go(hold);
  const std::optional<json> delivered_last = d.answer_to(read_first);
  ASSERT_TRUE(delivered_last);
  json carried = answer_ok(*delivered_last);
  ASSERT_TRUE(carried["sequence"].is_number_unsigned()) << carried.dump();
  EXPECT_GE(carried["sequence"].get<std::uint64_t>(), changed["sequence"].get<std::uint64_t>());
  carried.erase("sequence");
  changed.erase("sequence");
  EXPECT_EQ(carried, changed);
  d.finish();
}

}  // namespace
}  // namespace qelvo::testing
