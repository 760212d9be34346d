// The game start with the stand-in game client, run by the system itself or through a loader (a
// "#!" client whose interpreter is a copy of the stand-in): what the game receives (arguments,
// working directory, descriptors, the deciphered document, its own path), the last checks before
// the start, the check of what was started, the wait for the event, and the exit code the watch
// reports (also of a game that ended before its image was checked, and with SIGCHLD ignored).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "../launch_test_support.hpp"
#include "stand-in-game/stand_in_record.hpp"
#include "launcher-core/launch/game_event_wait.hpp"
#include "launcher-core/launch/game_start.hpp"
#include "launcher-core/launch/game_watch.hpp"
#include "launcher-core/launch/handoff_values.hpp"
#include "launcher-core/launch/test_hooks.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/base/encoding.hpp"

namespace qelvo::launch {
namespace {

using namespace std::chrono_literals;
using qelvo::testing::exists_no_follow;
using qelvo::testing::read_file;
using qelvo::testing::write_file;
using testing::catalog_for;
using testing::make_client;
using testing::TempDir;
using qelvo::testing::parse_stand_in_record;
using qelvo::testing::StandInRecord;

const std::string kTicket = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string stand_in_bytes() {
  return read_file(std::string(QELVO_BINARY_DIR) + "/tools/stand-in-game/velmoran.exe");
}

class GameStart : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "client";
    exe_ = stand_in_bytes();
    ASSERT_FALSE(exe_.empty());
    make_client(root_, exe_);
    record_ = dir_ / "record.txt";
    ::setenv("QELVO_STAND_IN_GAME_RECORD", record_.c_str(), 1);
    ::unsetenv("QELVO_STAND_IN_GAME_SIGNAL");
    ::unsetenv("QELVO_STAND_IN_GAME_DELAY_MS");
    ::unsetenv("QELVO_STAND_IN_GAME_EXIT");
    ::unsetenv("QELVO_STAND_IN_GAME_UNTIL");
    test_hooks::set_game_event_wait(20s);
  }
  void TearDown() override {
    test_hooks::set_game_event_wait(std::nullopt);
    test_hooks::set_before_game_start({});
    test_hooks::set_before_executable_lookup({});
    test_hooks::set_after_game_start({});
  }

  std::string executable() const { return root_ + "/bin32/velmoran.exe"; }
  // A "#!" file that names `interpreter`: the system runs it through that program.
  static std::string loader_client_bytes(const std::string& interpreter) {
    return "#!" + interpreter + "\n";
  }
  // The client's executable becomes a "#!" file run through a copy of the stand-in game, which is
  // then the game's image, under a name of its own (stand-in-loader).
  void use_loader_client() {
    loader_ = dir_ / "stand-in-loader";
    write_file(loader_, stand_in_bytes());
    ::chmod(loader_.c_str(), 0755);
    exe_ = loader_client_bytes(loader_);
    write_file(executable(), exe_);
  }
  // The stand-in games started from now on run until let_games_end().
  void hold_games() { ::setenv("QELVO_STAND_IN_GAME_UNTIL", (dir_ / "game-end").c_str(), 1); }
  void let_games_end() { write_file(dir_ / "game-end", "end\n"); }

  VerifiedExecutable verified() {
    auto r = verify_client_executable(root_, catalog_for(exe_));
    EXPECT_TRUE(r) << r.error().text();
    return std::move(*r);
  }

  static TicketHandoff handoff(const std::string& user = "Ann & <Bob> \"q\" 'x'",
                               bool hide_splash = false) {
    TicketHandoff h;
    h.username = SecretString(user);
    h.ticket = SecretString(kTicket);
    h.login_host = "127.0.0.1";
    h.locale = "de_de";
    h.login_port = 1237;
    h.hide_splash = hide_splash;
    return h;
  }

  std::string start_error(const VerifiedExecutable& exe, TicketHandoff h,
                          std::function<Status<LaunchError>()> check = {}) {
    auto r = start_game(exe, std::move(h), check);
    if (r) {
      (void)wait_game_process(*r);
      return "started";
    }
    return r.error().text();
  }

  StandInRecord record() const { return parse_stand_in_record(read_file(record_)); }
  // One complete start of the stand-in with the fixture's hand-off (handoff()).
  void expect_the_hand_off(const StandInRecord& r, std::uint32_t process_id) const;
  // Polls until the stand-in's record is complete (true) or `limit` has passed (false).
  bool record_written(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (read_file(record_).ends_with("end\n")) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  TempDir dir_;
  std::string root_, exe_, record_, loader_;
};

// The game runs on until the test lets it end, so the start's check of what it started always
// meets a running game; the running-client check finds it by the name the system gives it, also
// when a loader named otherwise is its image. A loader is given the game's own path.
TEST_F(GameStart, TheGameReceivesExactlyTheHandOffHoweverTheSystemRunsIt) {
  for (const bool through_loader : {false, true}) {
    SCOPED_TRACE(through_loader ? "through a loader" : "run by the system itself");
    std::filesystem::remove(record_);
    std::filesystem::remove(dir_ / "game-end");
    if (through_loader) use_loader_client();
    ::setenv("QELVO_STAND_IN_GAME_EXIT", "7", 1);
    hold_games();
    auto exe = verified();
    EXPECT_EQ(exe.image, through_loader ? ExecutableImage::Loaded : ExecutableImage::Native);
    auto game = start_game(exe, handoff(), {});
    ASSERT_TRUE(game) << game.error().text();
    EXPECT_GT(game->process_id, 0u);
    auto running = locks::find_running_client();
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().text(),
              "Velmoran is already running; close it before updating or launching again");
    let_games_end();
    auto code = wait_game_process(*game);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(code->exit_code, 7u);

    const StandInRecord r = record();
    EXPECT_EQ(r.all("program"),
              through_loader ? std::vector<std::string>{executable()} : std::vector<std::string>{});
    expect_the_hand_off(r, game->process_id);
  }
}

void GameStart::expect_the_hand_off(const StandInRecord& r, std::uint32_t process_id) const {
  EXPECT_EQ(r.one("check"), "ok");
  EXPECT_EQ(r.one("signal"), "yes");
  EXPECT_EQ(r.one("cwd"), root_ + "/bin32");
  EXPECT_EQ(r.all("fd"), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(r.all("arg"), split_game_arguments("-t +auth_ip 127.0.0.1 -auth_port 1237 -handle "
                                               "00000003:00000004 -lang de_de +acpxmk"));
  const SecretString ticket(kTicket);
  const SecretString document = build_ticket_document("Ann & <Bob> \"q\" 'x'", ticket);
  EXPECT_EQ(r.one("document"), encoding::to_hex(document.view()));
  EXPECT_EQ(r.one("mapping-size"), std::to_string(document.size() + 12));
  EXPECT_EQ(r.one("pid"), std::to_string(process_id));
}

TEST_F(GameStart, NoSplashComesRightBeforeTheLastFlag) {
  auto exe = verified();
  ASSERT_EQ(start_error(exe, handoff("ann", true)), "started");
  const auto args = record().all("arg");
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "-nosplash");
  EXPECT_EQ(args[args.size() - 3], "de_de");
  EXPECT_EQ(args.back(), "+acpxmk");
}

TEST_F(GameStart, EveryStartDrawsANewKey) {
  auto exe = verified();
  ASSERT_EQ(start_error(exe, handoff()), "started");
  ASSERT_EQ(start_error(exe, handoff()), "started");
  const auto keys = record().all("key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
}

// The stand-in exits at once; the start waits until it has ended (its pidfd readable, nothing has
// collected it) before the started image is compared with the held file.
TEST_F(GameStart, AGameThatHasEndedBeforeTheImageCheckCountsAsStarted) {
  ::setenv("QELVO_STAND_IN_GAME_EXIT", "23", 1);
  bool ended = false;
  test_hooks::set_after_game_start([&](pid_t pid) {
    auto process = platform::open_process(pid);
    ASSERT_TRUE(process) << process.error().text();
    auto waited = platform::wait_process_end(process->get(), 60s);
    ended = waited && *waited == platform::WaitOutcome::Ended;
  });
  auto exe = verified();
  auto game = start_game(exe, handoff(), {});
  ASSERT_TRUE(game) << game.error().text();
  EXPECT_TRUE(ended);
  auto code = wait_game_process(*game);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(code->exit_code, 23u);
  EXPECT_EQ(record().one("check"), "ok");
}

// A launcher started with SIGCHLD ignored would have its ended games collected by the kernel: the
// start turns that off, so the wait still gets the exit code.
TEST_F(GameStart, AnIgnoredChildSignalDoesNotLoseTheExitCode) {
  ::setenv("QELVO_STAND_IN_GAME_EXIT", "9", 1);
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  auto exe = verified();
  auto game = start_game(exe, handoff(), {});
  std::optional<Result<GameEnd, platform::OsError>> code;
  if (game) code = wait_game_process(*game);
  ::sigaction(SIGCHLD, &before, nullptr);
  ASSERT_TRUE(game) << game.error().text();
  ASSERT_TRUE(*code) << code->error().text();
  EXPECT_EQ((*code)->exit_code, 9u);
}

TEST_F(GameStart, AGameThatNeverSignalsCountsAsStartedAfterTheWait) {
  ::setenv("QELVO_STAND_IN_GAME_SIGNAL", "never", 1);
  ::setenv("QELVO_STAND_IN_GAME_DELAY_MS", "600000", 1);  // runs until the test ends it
  test_hooks::set_game_event_wait(300ms);
  auto exe = verified();
  const auto begin = std::chrono::steady_clock::now();
  auto game = start_game(exe, handoff(), {});
  ASSERT_TRUE(game) << game.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  // The game writes its record on its own time, which may come after the wait has ended.
  EXPECT_TRUE(record_written(60s));
  ::kill(static_cast<pid_t>(game->process_id), SIGKILL);
  auto code = wait_game_process(*game);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->exit_code, 128u + SIGKILL);
  EXPECT_EQ(record().one("signal"), "no");
}

TEST_F(GameStart, ARunningGameRefusesASecondStart) {
  ::setenv("QELVO_STAND_IN_GAME_DELAY_MS", "600000", 1);  // runs until the test ends it
  auto exe = verified();
  auto first = start_game(exe, handoff(), {});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(start_error(exe, handoff()),
            "Velmoran is already running; close it before updating or launching again");
  ::kill(static_cast<pid_t>(first->process_id), SIGKILL);
  (void)wait_game_process(*first);
}

TEST_F(GameStart, ASwappedOrModifiedExecutableIsNotStarted) {
  constexpr char kNoLonger[] =
      "the selected Velmoran executable changed after verification: the executable path no "
      "longer names the verified file";
  const std::string path = root_ + "/bin32/velmoran.exe";
  {
    auto exe = verified();
    write_file(root_ + "/bin32/swap", exe_);
    ::chmod((root_ + "/bin32/swap").c_str(), 0755);
    std::filesystem::rename(root_ + "/bin32/swap", path);
    EXPECT_EQ(start_error(exe, handoff()), kNoLonger);
  }
  {
    auto exe = verified();
    std::string changed = exe_;
    changed.back() ^= 1;
    write_file(path, changed);
    EXPECT_EQ(start_error(exe, handoff()), kNoLonger);
  }
  EXPECT_FALSE(exists_no_follow(record_));
}

// The path is swapped between its last check and the start, for a program that outlives the
// start by far: another file of the same bytes, or, for a client run through a loader, the loader
// itself, a program the system runs directly. The started game is ended at once, also when the
// verified file is put back at the path before the started game is checked.
TEST_F(GameStart, AnExecutableSwappedAtTheLastMomentIsEndedAtOnce) {
  enum class SwapIn { Copy, Loader };
  struct Case {
    const char* name;
    bool through_loader;
    SwapIn swap_in;
    bool put_back;
  };
  const Case cases[] = {
      {"a copy, run by the system", false, SwapIn::Copy, false},
      {"a copy put back after the start, run by the system", false, SwapIn::Copy, true},
      {"a copy of the loader's client", true, SwapIn::Copy, false},
      {"the loader itself", true, SwapIn::Loader, false},
      {"the loader itself, the client put back after the start", true, SwapIn::Loader, true},
  };
  const std::string path = executable();
  const std::string away = root_ + "/bin32/verified";
  ::setenv("QELVO_STAND_IN_GAME_DELAY_MS", "600000", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_client(root_, stand_in_bytes());
    exe_ = stand_in_bytes();
    if (c.through_loader) use_loader_client();
    auto exe = verified();
    // A later rename of the verified file gives it a status-change time of its own.
    ASSERT_TRUE(testing::clock_passes_stamp(dir_.path(), exe.stamp));
    test_hooks::set_before_game_start([&] {
      std::filesystem::rename(path, away);
      if (c.swap_in == SwapIn::Copy) {
        std::filesystem::copy_file(away, root_ + "/bin32/swap");
      } else {
        std::filesystem::copy_file(loader_, root_ + "/bin32/swap");
      }
      std::filesystem::rename(root_ + "/bin32/swap", path);
      if (!c.put_back) std::filesystem::remove(away);
    });
    test_hooks::set_after_game_start([&](pid_t) {
      if (c.put_back) std::filesystem::rename(away, path);
    });
    auto game = start_game(exe, handoff(), {});
    if (game) {  // wrongly started: it would run on for long
      ::kill(static_cast<pid_t>(game->process_id), SIGKILL);
      (void)wait_game_process(*game);
    }
    EXPECT_EQ(game ? std::string("started") : game.error().text(),
              "the selected Velmoran executable changed after verification: the executable path "
              "no longer names the verified file");
    EXPECT_TRUE(locks::find_running_client());
  }
}

// The executable disappears after it was found to name the verified file and before the
// hand-off looks it up: nothing is started.
TEST_F(GameStart, AnExecutableThatVanishedBeforeTheHandOffIsMissing) {
  auto exe = verified();
  test_hooks::set_before_executable_lookup(
      [](const std::string& path) { std::filesystem::remove(path); });
  EXPECT_EQ(start_error(exe, handoff()), "Velmoran executable is missing");
  EXPECT_FALSE(exists_no_follow(record_));
  EXPECT_TRUE(locks::find_running_client());
}

TEST_F(GameStart, TheCallersClientCheckComesFirst) {
  auto exe = verified();
  int calls = 0;
  EXPECT_EQ(start_error(exe, handoff(""),
                        [&]() -> Status<LaunchError> {
                          ++calls;
                          return err(LaunchError::assessment(
                              "installed target CrySystem does not match the signed release"));
                        }),
            "installed target CrySystem does not match the signed release");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(exists_no_follow(record_));
}

TEST_F(GameStart, EachValueCheckStopsTheStart) {
  auto exe = verified();
  struct Case {
    std::function<void(TicketHandoff&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {[](TicketHandoff& h) { h.username = SecretString(std::string(129, 'u')); },
       "username is invalid"},
      {[](TicketHandoff& h) { h.ticket = SecretString(std::string(64, 'A')); },
       "play ticket must be 64 lowercase hexadecimal characters"},
      {[](TicketHandoff& h) { h.login_host = "host\" -evil"; }, "Login host is invalid"},
      {[](TicketHandoff& h) { h.login_host = "host name"; }, "Login host is invalid"},
      {[](TicketHandoff& h) { h.locale = "en-us"; }, "locale is invalid"},
  };
  for (const auto& c : cases) {
    TicketHandoff h = handoff();
    c.change(h);
    EXPECT_EQ(start_error(exe, std::move(h)), c.expected);
  }
  EXPECT_FALSE(exists_no_follow(record_));
}

TEST_F(GameStart, AFailedWaitHasTheHandOffText) {
  EXPECT_EQ(game_wait_error_text(platform::OsError::of(ECHILD)),
            "Windows ticket handoff failed: No child processes (os error 10)");
  json::Value state = json::Value::object();
  state.set("phase", json::Value::string("checking"));
  EXPECT_EQ(json::write_compact(game_exited_payload(42, 7, true, 4294967295u, std::nullopt, state)),
            "{\"error\":null,\"exitCode\":4294967295,\"gameEnded\":true,\"launchNumber\":7,"
            "\"processId\":42,\"state\":{\"phase\":\"checking\"}}");
  EXPECT_EQ(json::write_compact(
                game_exited_payload(42, 18446744073709551615u, false, std::nullopt, "x", state)),
            "{\"error\":\"x\",\"exitCode\":null,\"gameEnded\":false,"
            "\"launchNumber\":18446744073709551615,\"processId\":42,"
            "\"state\":{\"phase\":\"checking\"}}");
}

}  // namespace
}  // namespace qelvo::launch
