// Play of a Windows client through the headless launcher: bin32/velmoran.exe is the Windows
// stand-in game (an "MZ" image), which the launcher starts through the desktop's Wine loader and
// its game starter, in a Wine prefix of the test's own; the driver verifies the client against its
// own catalog. From sign-in to the game's end: the game reads exactly the ticket the service issued
// through the two Windows handles its command line names, and its Windows exit code reaches
// "game-exited" in full, 32 bits, also the exception code of a game that crashed; while it runs,
// another Play is refused. A game that does not end by itself (killed from Linux, or with its Wine
// server) is reported as it ended, and Play works again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "driver_harness.hpp"
#include "driver_world.hpp"
#include "play_fixture.hpp"
#include "process_scan.hpp"
#include "stand-in-game-windows/wine_test_prefix.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// STATUS_ACCESS_VIOLATION, the code Windows gives a program that wrote to address 0.
constexpr std::uint32_t kAccessViolation = 3221225477u;
// Only guards against a hang: the loader starts and ends the game on its own time.
constexpr auto kPlayLimit = 240s;
constexpr auto kEndLimit = 180s;

// The Windows path of a Unix one, through the prefix's drive Z: (the root).
std::string windows_path(const fs::path& unix_path) {
  std::string out = "Z:" + unix_path.string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

class WindowsPlayTest : public PlayDriverTest {
 protected:
  void SetUp() override {
    set_up_release(windows_world().r1);
    launcher_env_["QELVO_DRIVER_BASELINE_CATALOG"] = windows_world().catalog;
    prefix_ = (root_ / "wine").string();
    test::prepare_wine_prefix(prefix_);
    for (const auto& [name, value] : test::wine_prefix_environment(prefix_)) {
      launcher_env_[name] = value;
    }
  }
  // The loader starts the game apart from the process that asked for it (it forks twice), so the
  // game descends from no driver: in the test's own process namespace, whose first process is the
  // test's parent and takes every such orphan, it is found by its name. The prefix's wineserver,
  // and every Windows process left to it, end with the prefix; then the drivers.
  void TearDown() override {
    if (::getppid() == 1) {
      for (const int pid : descendants_named(1, "velmoran.exe")) ::kill(pid, SIGKILL);
    }
    if (!prefix_.empty()) test::remove_wine_prefix(prefix_);
    PlayDriverTest::TearDown();
  }

  std::string prefix_;
};

struct Journey {
  const char* name;
  std::map<std::string, std::string> game_env;
  bool play_again_while_running;
};

void PrintTo(const Journey& journey, std::ostream* out) { *out << journey.name; }

class WindowsJourneyTest : public WindowsPlayTest, public ::testing::WithParamInterface<Journey> {};

TEST_P(WindowsJourneyTest, TheGameGetsTheIssuedTicketAndItsEndIsReportedInFull) {
  const Journey& journey = GetParam();
  std::map<std::string, std::string> env = journey.game_env;
  env.insert(game_runs_until_ended());
  DriverRun& d = start(env);
  sign_in(d);
  // The game runs until the test ends it: Play's check of what it started meets a running game.
  const json started = answer_ok(d.call("play {}", kPlayLimit));
  ASSERT_EQ(tag_of(started, "phase"), "gameRunning") << started.dump();
  EXPECT_EQ(tag_of(started, "activity"), "running") << started.dump();
  const std::vector<GameRecord> records = wait_for_records(1, kEndLimit);
  ASSERT_EQ(records.size(), 1u) << read_text(record_file().string());
  const GameRecord& game = records[0];
  EXPECT_EQ(game.check, "ok");
  EXPECT_TRUE(game.signalled);
  EXPECT_EQ(game.cwd, windows_path(fs::canonical(client_ / "bin32")));
  EXPECT_EQ(game.program, windows_path(fs::canonical(executable())));
  EXPECT_NE(read_text(record_file().string()).find("\nhandles ok\n"), std::string::npos)
      << read_text(record_file().string());
  // The handle values the starter's mapping and event have in the game, not descriptor numbers.
  ASSERT_EQ(game.args.size(), 10u) << ::testing::PrintToString(game.args);
  EXPECT_EQ(
      std::vector<std::string>(game.args.begin(), game.args.begin() + 6),
      (std::vector<std::string>{"-t", "+auth_ip", kLoginHost, "-auth_port", "7101", "-handle"}));
  EXPECT_TRUE(std::regex_match(game.args[6], std::regex("[0-9A-F]{8}:[0-9A-F]{8}")))
      << game.args[6];
  EXPECT_NE(game.args[6], "00000003:00000004");
  EXPECT_EQ(std::vector<std::string>(game.args.begin() + 7, game.args.end()),
            (std::vector<std::string>{"-lang", "de_de", "+acpxmk"}));
  const std::vector<test_service::IssuedTicket> tickets = service_->issued_tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_NE(game.document.find("<password>" + tickets[0].ticket + "</password>"),
            std::string::npos);
  EXPECT_EQ(game.mapping_size, game.document.size() + 12);

  if (journey.play_again_while_running) {
    EXPECT_EQ(refusal_of(d, "play {}"), kNotReady);
    EXPECT_EQ(tag_of(answer_ok(d.call("get_state {}")), "phase"), "gameRunning");
  }

  end_the_game();
  const std::vector<json> exited =
      payloads(events_until(d, "game-exited", kEndLimit), "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["exitCode"], kAccessViolation) << exited[0].dump();
  EXPECT_TRUE(exited[0]["error"].is_null()) << exited[0].dump();
  EXPECT_EQ(exited[0]["processId"], game.pid) << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "clientDisposition"), "ready") << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "clientAction"), "playManaged") << exited[0].dump();
  EXPECT_EQ(service_->issued_tickets().size(), 1u);
  d.finish();
}

INSTANTIATE_TEST_SUITE_P(
    WindowsPlay, WindowsJourneyTest,
    ::testing::Values(
        Journey{"EndsWithAFull32BitCode", {{"QELVO_STAND_IN_GAME_EXIT", "3221225477"}}, false},
        Journey{"CrashesWithAnAccessViolation", {{"QELVO_STAND_IN_GAME_CRASH", "1"}}, false},
        Journey{"IsPlayedAgainWhileItRuns", {{"QELVO_STAND_IN_GAME_EXIT", "3221225477"}}, true}),
    [](const ::testing::TestParamInfo<Journey>& info) { return std::string(info.param.name); });

// A game that does not end by itself: its Linux process killed with SIGKILL (as the out-of-memory
// killer does), or the prefix's server and every Windows process with it (`wineserver -k`, how
// players end a hung game).
struct ForcedEnd {
  const char* name;
  bool whole_prefix;  // `wineserver -k`; else SIGKILL to the game's Linux process
  const char* error;
};

void PrintTo(const ForcedEnd& end, std::ostream* out) { *out << end.name; }

class WindowsForcedEndTest : public WindowsPlayTest,
                             public ::testing::WithParamInterface<ForcedEnd> {};

// Its end is reported as what it was, without an exit code (Windows would give 0); once the game
// is gone the launcher leaves gameRunning and releases what the game held, and the next Play
// starts a game, whose own end is reported with its code.
TEST_P(WindowsForcedEndTest, ItsEndIsReportedAsItWasAndPlayWorksAgain) {
  const ForcedEnd& forced = GetParam();
  DriverRun& d = start({game_runs_until_ended()});
  sign_in(d);
  const json started = answer_ok(d.call("play {}", kPlayLimit));
  ASSERT_EQ(tag_of(started, "phase"), "gameRunning") << started.dump();
  const std::vector<GameRecord> records = wait_for_records(1, kEndLimit);
  ASSERT_EQ(records.size(), 1u) << read_text(record_file().string());

  if (forced.whole_prefix) {
    std::map<std::string, std::string> env = test::wine_prefix_environment(prefix_);
    env.emplace("PATH", env_or("PATH", "/usr/bin:/bin"));
    EXPECT_EQ(run_child({"/bin/sh", "-c", "exec wineserver -k"}, env, "").exit_code, 0);
  } else {
    ASSERT_EQ(::getppid(), 1) << "the test runs in a process namespace of its own";
    const std::vector<int> games = descendants_named(1, "velmoran.exe");
    ASSERT_EQ(games.size(), 1u);
    ASSERT_EQ(::kill(games[0], SIGKILL), 0);
  }
  const std::vector<json> exited =
      payloads(events_until(d, "game-exited", kEndLimit), "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_TRUE(exited[0]["exitCode"].is_null()) << exited[0].dump();
  EXPECT_EQ(exited[0]["gameEnded"], true) << exited[0].dump();
  EXPECT_EQ(exited[0]["error"], std::string(forced.error)) << exited[0].dump();
  EXPECT_EQ(exited[0]["processId"], records[0].pid) << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "phase"), "checking") << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "clientDisposition"), "ready") << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "clientAction"), "playManaged") << exited[0].dump();
  EXPECT_FALSE(lock_held_elsewhere(home_.app_dir() / "launch.lock"));

  // The next game, too, runs until the test ends it: Play's answer meets it running.
  const json again = answer_ok(d.call("play {}", kPlayLimit));
  ASSERT_EQ(tag_of(again, "phase"), "gameRunning") << again.dump();
  end_the_game();
  const std::vector<json> exited_again =
      payloads(events_until(d, "game-exited", kEndLimit), "game-exited");
  ASSERT_EQ(exited_again.size(), 1u);
  EXPECT_EQ(exited_again[0]["exitCode"], 0) << exited_again[0].dump();
  EXPECT_TRUE(exited_again[0]["error"].is_null()) << exited_again[0].dump();
  EXPECT_EQ(service_->issued_tickets().size(), 2u);
  d.finish();
}

INSTANTIATE_TEST_SUITE_P(
    WindowsPlay, WindowsForcedEndTest,
    ::testing::Values(
        ForcedEnd{"KilledFromLinux", false, "the game was ended by signal 9 (SIGKILL)"},
        ForcedEnd{"EndedWithItsWineServer", true,
                  "Windows ticket handoff failed: the Windows program loader ended without the "
                  "game's exit code"}),
    [](const ::testing::TestParamInfo<ForcedEnd>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qelvo::testing
