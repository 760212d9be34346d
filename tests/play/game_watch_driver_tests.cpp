// The game watch through the headless launcher: a game that ends at once, often before the launcher
// has compared the started image with the verified file, is reported with its exit code on every
// Play while every CPU is busy; the watch threads of many Plays are joined as they end, so the
// launcher holds one finished watch thread however many games have come and gone (launchers side
// by side, each with many Plays); a status refresh that fails after the game has ended puts its
// text in "game-exited" beside the exit code, with the state as the refresh left it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "play_fixture.hpp"
#include "process_scan.hpp"

namespace qelvo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char kRefreshRoute[] = "/api/sessions/refresh";

// The CPUs this process may run on.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// One spinning thread per usable CPU until this is destroyed or `limit` has passed.
class BusyCpus {
 public:
  explicit BusyCpus(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const unsigned count = usable_cpus();
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this, deadline] {
        while (!stop_.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < deadline) {
        }
      });
    }
  }
  ~BusyCpus() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  BusyCpus(const BusyCpus&) = delete;
  BusyCpus& operator=(const BusyCpus&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One Play of a game that ends at once: the payload of its one "game-exited", or none (a test
// failure) when Play is refused or the event does not come.
std::optional<json> play_to_its_end(DriverRun& d) {
  const json started = d.call("play {}");
  if (!started.contains("ok")) {
    ADD_FAILURE() << "Play refused: " << started.dump();
    return std::nullopt;
  }
  const std::vector<json> exited = payloads(events_until(d, "game-exited", 60s), "game-exited");
  if (exited.size() != 1) {
    ADD_FAILURE() << exited.size() << " \"game-exited\" events after Play";
    return std::nullopt;
  }
  return exited[0];
}

TEST_F(PlayDriverTest, AGameThatEndsAtOnceIsReportedWithItsExitCodeOnEveryPlay) {
  constexpr std::size_t kPlays = 50;
  DriverRun& d = start({{"QELVO_STAND_IN_GAME_EXIT", "23"}});
  sign_in(d);
  {
    const BusyCpus busy(240s);
    for (std::size_t i = 1; i <= kPlays; ++i) {
      SCOPED_TRACE("Play " + std::to_string(i));
      const std::optional<json> exited = play_to_its_end(d);
      ASSERT_TRUE(exited);
      EXPECT_EQ((*exited)["exitCode"], 23) << exited->dump();
      EXPECT_TRUE((*exited)["error"].is_null()) << exited->dump();
      EXPECT_EQ(tag_of((*exited)["state"], "clientDisposition"), "ready") << exited->dump();
    }
  }
  const std::vector<GameRecord> records = game_records(record_file());
  EXPECT_EQ(records.size(), kPlays);
  for (const GameRecord& game : records) EXPECT_EQ(game.check, "ok");
  d.finish();
}

// Many Plays in one launcher, in rows that run side by side: each row is a launcher of its own
// that plays kPlaysPerLauncher games, and holds one finished watch thread at its end.
constexpr std::size_t kPlaysPerLauncher = 20;
constexpr int kLaunchers = 5;

class ManyPlaysTest : public PlayDriverTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManyPlaysTest, LeaveOneFinishedWatchThreadUnjoined) {
  DriverRun& d = start({{"QELVO_DRIVER_REPORT_WATCH_THREADS", "1"}});
  sign_in(d);
  for (std::size_t i = 1; i <= kPlaysPerLauncher; ++i) {
    SCOPED_TRACE("Play " + std::to_string(i));
    const std::optional<json> exited = play_to_its_end(d);
    ASSERT_TRUE(exited);
    ASSERT_EQ((*exited)["exitCode"], 0) << exited->dump();
  }
  EXPECT_EQ(game_records(record_file()).size(), kPlaysPerLauncher);
  // Printed once every watch has ended: the last one is held until a later one ends.
  const std::string output = d.finish();
  EXPECT_NE(output.find("{\"watchThreads\":1}"), std::string::npos) << output.substr(
      output.size() - std::min<std::size_t>(output.size(), 2000));
}

INSTANTIATE_TEST_SUITE_P(Launchers, ManyPlaysTest, ::testing::Range(1, kLaunchers + 1),
                         [](const auto& info) { return "launcher" + std::to_string(info.param); });

// The executable path names a new copy when the game ends, so the watch leaves gameRunning and
// refreshes the status; the service refuses the refresh of the retained session.
TEST_F(PlayDriverTest, AFailedStatusRefreshAfterTheGameIsReportedWithTheExitCode) {
  struct Case {
    const char* name;
    std::function<void()> refuse;
    const char* error;
    const char* phase;
  };
  const std::vector<Case> cases = {
      {"401",
       [&] {
         test_service::Fault rejected;
         rejected.status = 401;
         rejected.times = 1;
         service_->fault("POST", kRefreshRoute, rejected);
       },
       "session expired; sign in again", "signedOut"},
      {"403 password reset",
       [&] {
         test_service::Answer reset =
             test_service::Answer::json(403, R"({"error":"password_reset_required"})");
         reset.times = 1;
         service_->script("POST", kRefreshRoute, reset);
       },
       "You must reset your password before you can play.", "passwordResetRequired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_file());
    DriverRun& d = start({{"QELVO_STAND_IN_GAME_DELAY_MS", "120000"}});
    sign_in(d);
    EXPECT_EQ(tag_of(answer_ok(d.call("play {}")), "phase"), "gameRunning");
    d.take_events();
    service_->clear_requests();
    replace_with_copy(executable());
    c.refuse();
    ASSERT_TRUE(wait_until([&] { return !game_records(record_file()).empty(); }, 60s));
    ASSERT_EQ(::kill(static_cast<pid_t>(game_records(record_file())[0].pid), SIGKILL), 0);

    const std::vector<json> events = events_until(d, "game-exited", 60s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("event", ""), "game-exited");
    const std::vector<json> changes = payloads(events, "state-changed");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(tag_of(changes[0], "phase"), "checking") << changes[0].dump();
    EXPECT_EQ(tag_of(changes[0], "activity"), "verifying") << changes[0].dump();
    EXPECT_EQ(service_->requests_to("POST", kRefreshRoute).size(), 1u);
    const std::vector<json> exited = payloads(events, "game-exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0]["exitCode"], 128 + SIGKILL) << exited[0].dump();
    EXPECT_EQ(exited[0]["error"], c.error) << exited[0].dump();
    EXPECT_EQ(tag_of(exited[0]["state"], "phase"), c.phase) << exited[0].dump();
    EXPECT_EQ(tag_of(exited[0]["state"], "authentication"), c.phase) << exited[0].dump();
    EXPECT_EQ(answer_ok(d.call("get_state {}")), exited[0]["state"]);
    service_->clear_faults();
    d.finish();
  }
}

}  // namespace
}  // namespace qelvo::testing
