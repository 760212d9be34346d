// Play of a client that the system runs through a loader, as a player's desktop runs a program of
// another system: bin32/velmoran.exe is a "#!" file whose interpreter is a copy of the stand-in
// game, named stand-in-loader, and the driver verifies it against that client's catalog. The game
// gets its ticket through the loader, with the client's own path, runs on while Play checks what it
// started, and its exit reaches "game-exited". A path swapped between Play's last check and the
// start (Play held right there) is refused, whether the system runs the client itself or through
// the loader, and the swapped-in program is ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver_harness.hpp"
#include "driver_world.hpp"
#include "play_fixture.hpp"
#include "process_scan.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kNoLonger[] =
    "the selected Velmoran executable changed after verification: the executable path no longer "
    "names the verified file";

class ClientKindTest : public PlayDriverTest {
 protected:
  // The player's client is the loader world's (through_loader) or the dev one.
  void set_up_client(bool through_loader) {
    if (!through_loader) return PlayDriverTest::SetUp();
    set_up_release(loader_world().r1);
    launcher_env_["QELVO_DRIVER_BASELINE_CATALOG"] = loader_world().catalog;
  }
  // A game the system ran through the loader lies outside the client folder: it is found by the
  // name the system gave it.
  void TearDown() override {
    for (const int pid : descendants_named(::getpid(), "velmoran.exe")) ::kill(pid, SIGKILL);
    PlayDriverTest::TearDown();
  }
};

class LoaderPlayTest : public ClientKindTest {
 protected:
  void SetUp() override { set_up_client(true); }
};

class ClientRunTest : public ClientKindTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { set_up_client(GetParam()); }
};

TEST_F(LoaderPlayTest, TheGameGetsItsTicketThroughTheLoaderAndItsExitIsReported) {
  DriverRun& d = start({{"QELVO_STAND_IN_GAME_EXIT", "7"}, game_runs_until_ended()});
  sign_in(d);
  // The game runs until the test ends it: Play's check of what it started meets a running game.
  const json started = answer_ok(d.call("play {}"));
  EXPECT_EQ(tag_of(started, "phase"), "gameRunning") << started.dump();
  EXPECT_EQ(tag_of(started, "activity"), "running") << started.dump();
  const std::vector<GameRecord> records = wait_for_records(1);
  ASSERT_EQ(records.size(), 1u);
  const GameRecord& game = records[0];
  EXPECT_EQ(game.program, fs::canonical(executable()).string());
  EXPECT_EQ(game.check, "ok");
  EXPECT_TRUE(game.signalled);
  EXPECT_EQ(game.cwd, fs::canonical(client_ / "bin32").string());
  EXPECT_EQ(game.args, (std::vector<std::string>{"-t", "+auth_ip", kLoginHost, "-auth_port", "7101",
                                                 "-handle", "00000003:00000004", "-lang", "de_de",
                                                 "+acpxmk"}));
  EXPECT_EQ(game.fds, (std::vector<int>{0, 1, 2, 3, 4}));
  const std::vector<test_service::IssuedTicket> tickets = service_->issued_tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_NE(game.document.find("<password>" + tickets[0].ticket + "</password>"),
            std::string::npos);
  EXPECT_EQ(game.mapping_size, game.document.size() + 12);

  end_the_game();
  const std::vector<json> exited = payloads(events_until(d, "game-exited", 60s), "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["exitCode"], 7) << exited[0].dump();
  EXPECT_TRUE(exited[0]["error"].is_null()) << exited[0].dump();
  EXPECT_EQ(exited[0]["processId"], game.pid) << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "clientDisposition"), "ready") << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "clientAction"), "playManaged") << exited[0].dump();
  d.finish();
}

// Play is held right before the start, after the executable's last check; the test swaps the path
// for a copy of the same bytes and lets Play go. The program started from the swapped path runs
// until it is ended, so the check after the start always meets it running.
TEST_P(ClientRunTest, AnExecutableSwappedRightBeforeTheStartIsRefusedAndEnded) {
  const fs::path hold = root_ / "start-hold";
  DriverRun& d = start({{"QELVO_GAME_START_HOLD", "before-start:" + hold.string()},
                        game_runs_until_ended()});
  sign_in(d);
  std::thread swapper([&] {
    if (wait_until([&] { return read_text(hold.string()) == "held\n"; }, 120s)) {
      replace_with_copy(executable());
    }
    write_text(hold.string(), "go\n");
  });
  const std::string text = refusal_of(d, "play {}");
  swapper.join();
  EXPECT_EQ(text, kNoLonger);
  expect_abandoned_state(d);
  EXPECT_TRUE(payloads(d.take_events(), "game-exited").empty());
  EXPECT_TRUE(descendants_named(::getpid(), "velmoran.exe").empty());
  EXPECT_EQ(service_->issued_tickets().size(), 1u);
  d.finish();
}

INSTANTIATE_TEST_SUITE_P(HoweverTheSystemRunsIt, ClientRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ThroughALoader" : "ByTheSystem");
                         });

}  // namespace
}  // namespace qelvo::testing
