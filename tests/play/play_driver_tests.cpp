// Play through the headless launcher (`play`, `get_state`, `refresh_status`) against the local
// service in release mode, with a client of a release-builder release whose bin32/velmoran.exe is
// the stand-in game: the game starts with the deciphered ticket document, its arguments and exactly
// its two descriptors, and the game watch reports one "game-exited" with the exit code and a ready
// state (also when the launcher's input ends while the game runs); the ticket request's 401 signs
// out and forgets the retained session, a 403 asking for a password reset runs the reset clean-up,
// a 5xx answer or an unreachable service enters maintenance and any other refusal abandons Play
// (both logged); a running velmoran.exe, a changed executable and a changed managed file refuse
// with their texts and start nothing; an executable replaced while the game runs is assessed
// again after it; a game that never signals counts as started after the driver's shortened wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "driver_harness.hpp"
#include "driver_world.hpp"
#include "play_fixture.hpp"
#include "process_scan.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const char kClientRunning[] =
    "Velmoran is already running; close it before updating or launching again";
// The auth-ticket document around the user name and the ticket.
const char kDocumentPrefix[] = "VmVsbW9yYW==\n";
const char kDocumentHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF - 8\" standalone=\"yes\"?><authTicket version = "
    "\"1.2\"><storeToken>1</storeToken><username>";
const char kDocumentMiddle[] = "</username><password>";
const char kDocumentTail[] = "</password></authTicket>";

// The processes that hold `file` open, by their /proc/PID/fd links.
std::vector<int> processes_holding(const fs::path& file) {
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
    const std::string name = p->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(p->path() / "fd", fd_ec); !fd_ec && fd != end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd->path(), link_ec) == file) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

TEST_F(PlayDriverTest, PlayStartsTheGameAndTheWatchReportsItsExit) {
  DriverRun& d = start({{"QELVO_STAND_IN_GAME_EXIT", "7"}, game_runs_until_ended()});
  sign_in(d);
  const json started = answer_ok(d.call("play {}"));
  EXPECT_EQ(tag_of(started, "phase"), "gameRunning") << started.dump();
  EXPECT_EQ(tag_of(started, "activity"), "running") << started.dump();
  EXPECT_EQ(tag_of(started, "clientAction"), "") << started.dump();
  // Play's only "state-changed" is its first step's; gameRunning comes with the answer.
  const std::vector<json> changes = payloads(d.take_events(), "state-changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(tag_of(changes[0], "phase"), "checking") << changes[0].dump();
  EXPECT_EQ(tag_of(changes[0], "activity"), "verifying") << changes[0].dump();

  // While the game runs another Play is refused and the state stays.
  EXPECT_EQ(refusal_of(d, "play {}"), kNotReady);
  EXPECT_EQ(tag_of(answer_ok(d.call("get_state {}")), "phase"), "gameRunning");

  end_the_game();
  const std::vector<json> events = events_until(d, "game-exited", 60s);
  const std::vector<json> exited = payloads(events, "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  // An unchanged client: no refresh, so no "state-changed" from the watch.
  EXPECT_TRUE(payloads(events, "state-changed").empty());
  EXPECT_EQ(exited[0]["exitCode"], 7) << exited[0].dump();
  EXPECT_TRUE(exited[0]["error"].is_null()) << exited[0].dump();
  const json& after = exited[0]["state"];
  EXPECT_EQ(tag_of(after, "phase"), "checking") << after.dump();
  EXPECT_EQ(tag_of(after, "clientDisposition"), "ready") << after.dump();
  EXPECT_EQ(tag_of(after, "clientAction"), "playManaged") << after.dump();
  EXPECT_EQ(tag_of(after, "activity"), "") << after.dump();
  EXPECT_EQ(answer_ok(d.call("get_state {}")), after);

  const std::vector<GameRecord> records = game_records(record_file());
  ASSERT_EQ(records.size(), 1u);
  const GameRecord& game = records[0];
  EXPECT_EQ(game.check, "ok");
  EXPECT_TRUE(game.signalled);
  EXPECT_EQ(exited[0]["processId"], game.pid);
  EXPECT_EQ(game.cwd, fs::canonical(client_ / "bin32").string());
  // No "-nosplash": the settings in effect always show the splash, whatever the file holds.
  const std::vector<std::string> args = {"-t",    "+auth_ip", kLoginHost,          "-auth_port",
                                         "7101",  "-handle",  "00000003:00000004", "-lang",
                                         "de_de", "+acpxmk"};
  EXPECT_EQ(game.args, args);
  EXPECT_EQ(game.fds, (std::vector<int>{0, 1, 2, 3, 4}));
  const std::vector<test_service::IssuedTicket> tickets = service_->issued_tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].username, "ann");
  EXPECT_EQ(game.document, std::string(kDocumentPrefix) + kDocumentHead + "ann" + kDocumentMiddle +
                               tickets[0].ticket + kDocumentTail);
  EXPECT_EQ(game.mapping_size, game.document.size() + 12);
  EXPECT_EQ(game.key.size(), 16u);
  const std::string cfg = read_text((home_.root / "home" / "Documents" / "Qelvo" / "system.cfg"));
  EXPECT_NE(cfg.find("\tlocale = de_de\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("login_first_movie = 1\n"), std::string::npos) << cfg;

  // Ready again, launch.lock released: the next start gets a fresh ticket and key. Its game too
  // runs until the test ends it, so Play's answer is its gameRunning state.
  hold_the_next_game();
  EXPECT_EQ(tag_of(answer_ok(d.call("play {}")), "phase"), "gameRunning");
  end_the_game();
  const std::vector<json> second = payloads(events_until(d, "game-exited", 60s), "game-exited");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["exitCode"], 7);
  EXPECT_EQ(tag_of(second[0]["state"], "clientDisposition"), "ready") << second[0].dump();
  const std::vector<GameRecord> both = game_records(record_file());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].check, "ok");
  EXPECT_NE(both[1].key, both[0].key);
  ASSERT_EQ(service_->issued_tickets().size(), 2u);
  EXPECT_NE(both[1].document, both[0].document);

  // Over the whole run, one "game-exited" for each game.
  const std::string printed = d.finish();
  std::size_t reports = 0;
  for (auto at = printed.find("\"game-exited\""); at != std::string::npos;
       at = printed.find("\"game-exited\"", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 2u);
  // Its members in bytewise order.
  EXPECT_NE(printed.find("\"game-exited\",\"payload\":{\"error\":null,\"exitCode\":7,"
                         "\"gameEnded\":true,\"launchNumber\":1,\"processId\":" +
                         std::to_string(game.pid) + ",\"state\":{"),
            std::string::npos)
      << printed;
  EXPECT_EQ(error_log().find("play ticket"), std::string::npos);
}

TEST_F(PlayDriverTest, AGameThatNeverSignalsCountsAsStartedAfterTheWait) {
  DriverRun& d = start({{"QELVO_STAND_IN_GAME_SIGNAL", "never"},
                        {"QELVO_STAND_IN_GAME_EXIT", "3"},
                        game_runs_until_ended(),
                        {"QELVO_DRIVER_GAME_EVENT_WAIT_MS", "1000"}});
  sign_in(d);
  const auto asked = std::chrono::steady_clock::now();
  const json started = answer_ok(d.call("play {}"));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1000ms);
  EXPECT_EQ(tag_of(started, "phase"), "gameRunning") << started.dump();
  EXPECT_EQ(tag_of(started, "activity"), "running") << started.dump();
  // Started, not ended: the game sleeps on after its record.
  EXPECT_TRUE(payloads(d.take_events(), "game-exited").empty());
  const std::vector<GameRecord> records = wait_for_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].check, "ok");
  EXPECT_FALSE(records[0].signalled);

  end_the_game();
  const std::vector<json> exited = payloads(events_until(d, "game-exited", 60s), "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["exitCode"], 3) << exited[0].dump();
  EXPECT_TRUE(exited[0]["error"].is_null()) << exited[0].dump();
  EXPECT_EQ(exited[0]["processId"], records[0].pid);
  EXPECT_EQ(tag_of(exited[0]["state"], "clientDisposition"), "ready") << exited[0].dump();
  d.finish();
}

TEST_F(PlayDriverTest, AFailedWaitForTheGameKeepsTheClientHeldUntilTheLauncherEnds) {
  // The test build's driver fails every wait for the game's end with ECHILD; the game runs on.
  DriverRun& d = start({{"QELVO_STAND_IN_GAME_DELAY_MS", "120000"},
                        {"QELVO_DRIVER_GAME_WAIT_ERROR", std::to_string(ECHILD)}});
  sign_in(d);
  EXPECT_EQ(tag_of(answer_ok(d.call("play {}")), "phase"), "gameRunning");
  const std::vector<json> events = events_until(d, "game-exited", 60s);
  const std::vector<json> exited = payloads(events, "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  // No refresh: the only event of the watch is "game-exited", with the state still running.
  EXPECT_EQ(payloads(events, "state-changed").size(), 1u);  // Play's own first step
  EXPECT_TRUE(exited[0]["exitCode"].is_null()) << exited[0].dump();
  EXPECT_EQ(exited[0]["gameEnded"], false) << exited[0].dump();
  const std::string error = exited[0].value("error", "");
  EXPECT_TRUE(error.starts_with("Windows ticket handoff failed: ")) << exited[0].dump();
  EXPECT_GT(error.size(), std::string("Windows ticket handoff failed: ").size());
  EXPECT_EQ(tag_of(exited[0]["state"], "phase"), "gameRunning") << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "activity"), "running") << exited[0].dump();

  // launch.lock and the verified files stay held after the watch has ended, and nothing that
  // needs the client runs.
  const fs::path lock = home_.app_dir() / "launch.lock";
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_FALSE(wait_until([&] { return !lock_held_elsewhere(lock); }, 2s));
  const std::vector<int> holders = processes_holding(fs::canonical(lock));
  ASSERT_EQ(holders.size(), 1u);
  for (const char* file : {kExecutable, "game_pak", "game/db/compact.sqlite3"}) {
    EXPECT_EQ(processes_holding(fs::canonical(client_ / file)), holders) << file;
  }
  EXPECT_EQ(refusal_of(d, "play {}"), kNotReady);
  const json state = answer_ok(d.call("get_state {}"));
  EXPECT_EQ(tag_of(state, "phase"), "gameRunning") << state.dump();
  EXPECT_EQ(tag_of(state, "activity"), "running") << state.dump();

  // The launcher's end releases them.
  d.finish();
  EXPECT_FALSE(lock_held_elsewhere(lock));
  EXPECT_TRUE(processes_holding(fs::canonical(client_ / "game_pak")).empty());
}

TEST_F(PlayDriverTest, TheLauncherEndingWhileTheGameRunsWaitsForTheGameAndReportsIt) {
  DriverRun& d = start({{"QELVO_STAND_IN_GAME_EXIT", "4"}, game_runs_until_ended()});
  sign_in(d);
  EXPECT_EQ(tag_of(answer_ok(d.call("play {}")), "phase"), "gameRunning");
  // The end of the input while the game runs: the driver ends (exit code 0) only once the watch
  // has reported the game. The game is let go a moment after the input ends; a driver that reads
  // its end later only sees the game end sooner, which it must report all the same.
  d.close_input();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  end_the_game();
  const std::string printed = d.finish();
  EXPECT_NE(printed.find("\"game-exited\",\"payload\":{\"error\":null,\"exitCode\":4,"),
            std::string::npos)
      << printed;
  EXPECT_EQ(end_processes_below(client_.string()), 0);
}

TEST_F(PlayDriverTest, TicketRefusalsSettleTheLauncher) {
  // 401 signs out and forgets the retained session (a restart stays signed out although the
  // service still knows the session); a 403 asking for a password reset runs the reset clean-up;
  // 503 enters maintenance with automatic retry and is logged, the retained session kept.
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::string text;  // empty: the service-unavailable text, checked against the state and log
    std::string phase;
    std::string authentication;
    std::string after_restart;
  };
  auto fault = [this](int status) {
    test_service::Fault f;
    f.status = status;
    f.times = 1;
    service_->fault("POST", kTicketRoute, f);
  };
  const std::vector<Case> cases = {
      {"401", [&] { fault(401); }, "session expired; sign in again", "signedOut", "signedOut",
       "signedOut"},
      {"403 password reset",
       [&] {
         test_service::Answer reset =
             test_service::Answer::json(403, R"({"error":"password_reset_required"})");
         reset.times = 1;
         service_->script("POST", kTicketRoute, reset);
       },
       "You must reset your password before you can play.", "passwordResetRequired",
       "passwordResetRequired", "signedOut"},
      {"503", [&] { fault(503); }, "", "maintenance", "signedIn", "signedIn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      DriverRun& d = start();
      sign_in(d);
      c.refuse();
      const std::string text = refusal_of(d, "play {}");
      const json state = answer_ok(d.call("get_state {}"));
      EXPECT_EQ(tag_of(state, "phase"), c.phase) << state.dump();
      EXPECT_EQ(tag_of(state, "authentication"), c.authentication) << state.dump();
      EXPECT_EQ(tag_of(state, "activity"), "") << state.dump();
      if (c.text.empty()) {
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(state["phase"].value("message", ""), text) << state.dump();
        EXPECT_EQ(tag_of(state, "service"), "unavailable") << state.dump();
        EXPECT_EQ(state["service"].value("autoRetry", false), true) << state.dump();
        EXPECT_NE(error_log().find(" play ticket: " + text), std::string::npos) << error_log();
      } else {
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(error_log().find("play ticket"), std::string::npos) << error_log();
      }
      EXPECT_FALSE(fs::exists(record_file()));
      service_->clear_faults();
      d.finish();
    }
    DriverRun& again = start();
    const json resumed = answer_ok(again.call("initialize {}"));
    EXPECT_EQ(tag_of(resumed, "authentication"), c.after_restart) << resumed.dump();
    again.finish();
  }
}

// Every other refusal of the play ticket request: Play is abandoned with the API error's text,
// which the error log holds under "play ticket"; a service that is unavailable (a 5xx answer, or
// no connection at all: the service stops while Play is held right before the request) puts the
// launcher into maintenance with automatic retry, anything else leaves the state of an abandoned
// Play. Either way launch.lock is released and no game starts.
struct TicketError {
  const char* name;
  std::optional<test_service::Answer> answer;  // none: the service stops before the request
  const char* text;
  bool maintenance;
};

void PrintTo(const TicketError& error, std::ostream* out) { *out << error.name; }

class PlayTicketErrorTest : public PlayDriverTest,
                            public ::testing::WithParamInterface<TicketError> {};

TEST_P(PlayTicketErrorTest, PlayIsAbandonedAndTheErrorIsLogged) {
  const TicketError& error = GetParam();
  const fs::path hold_file = root_ / "play-hold";
  std::map<std::string, std::string> env;
  if (!error.answer) env["QELVO_PLAY_HOLD"] = "before-ticket:" + hold_file.string();
  DriverRun& d = start(env);
  sign_in(d);
  std::thread stopper;
  if (error.answer) {
    test_service::Answer answer = *error.answer;
    answer.times = 1;
    service_->script("POST", kTicketRoute, answer);
  } else {
    stopper = std::thread([&] {
      if (wait_until([&] { return read_text(hold_file.string()) == "held\n"; }, 120s)) {
        service_->stop();
      }
      write_text(hold_file.string(), "go\n");
    });
  }
  EXPECT_EQ(refusal_of(d, "play {}"), error.text);
  if (stopper.joinable()) stopper.join();

  if (error.maintenance) {
    const json state = answer_ok(d.call("get_state {}"));
    EXPECT_EQ(tag_of(state, "phase"), "maintenance") << state.dump();
    EXPECT_EQ(state["phase"].value("message", ""), error.text) << state.dump();
    EXPECT_EQ(tag_of(state, "service"), "unavailable") << state.dump();
    EXPECT_EQ(state["service"].value("autoRetry", false), true) << state.dump();
    EXPECT_EQ(tag_of(state, "authentication"), "signedIn") << state.dump();
    EXPECT_EQ(tag_of(state, "activity"), "") << state.dump();
    EXPECT_EQ(tag_of(state, "clientAction"), "") << state.dump();
  } else {
    expect_abandoned_state(d);
  }
  EXPECT_NE(error_log().find(" play ticket: " + std::string(error.text) + "\n"), std::string::npos)
      << error_log();
  EXPECT_FALSE(lock_held_elsewhere(home_.app_dir() / "launch.lock"));
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_TRUE(payloads(d.take_events(), "game-exited").empty());
  d.finish();
}

test_service::Answer ticket_answer(int status, std::string body) {
  return test_service::Answer::json(status, std::move(body));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PlayTicketErrorTest,
    ::testing::Values(
        TicketError{"ServerError", ticket_answer(500, R"({"error":"internal"})"),
                    "Login play ticket (POST /api/launch-tickets) is unavailable (HTTP 500 "
                    "Internal Server Error; attempts: 1)",
                    true},
        TicketError{"ServiceUnreachable", std::nullopt,
                    "Login play ticket (POST /api/launch-tickets) is unavailable (connection "
                    "failed; attempts: 1)",
                    true},
        TicketError{"UnexpectedStatus", ticket_answer(404, R"({"error":"not found"})"),
                    "the Login service returned an invalid response: Login play ticket (POST "
                    "/api/launch-tickets) returned HTTP 404 Not Found",
                    false},
        TicketError{
            "NotAPlayTicket",
            ticket_answer(200, R"({"username":"ann","ticket":")" + std::string(64, 'a') + R"("})"),
            "network request failed: error decoding response body", false},
        TicketError{"TicketFailsItsChecks",
                    ticket_answer(200, R"({"username":"ann","ticket":")" + std::string(64, 'A') +
                                           R"(","expiresAt":"2999-01-01T00:00:00Z"})"),
                    "the Login service returned an invalid response: invalid play ticket response",
                    false}),
    [](const ::testing::TestParamInfo<TicketError>& info) { return std::string(info.param.name); });

// Something changes while Play runs, at a point where the test build stops or changes Play: a
// release published on the service while Play is held (QELVO_PLAY_HOLD), or the state changed
// under the state mutex as a task beside Play would (QELVO_PLAY_CHANGE). Each stops Play with its
// text and leaves the state of an abandoned Play, with launch.lock released and no game started.
struct PlayRace {
  const char* name;
  const char* variable;  // QELVO_PLAY_HOLD or QELVO_PLAY_CHANGE
  const char* value;     // "<point>" for a hold (its file is added), "<point>:<change>" otherwise
  const char* text;
  const char* service;  // the service's kind afterwards
};

void PrintTo(const PlayRace& race, std::ostream* out) { *out << race.name; }

class PlayRaceTest : public PlayDriverTest, public ::testing::WithParamInterface<PlayRace> {};

TEST_P(PlayRaceTest, PlayStopsWithItsTextAndLeavesTheAbandonedState) {
  const PlayRace& race = GetParam();
  const bool hold = std::string(race.variable) == "QELVO_PLAY_HOLD";
  const fs::path hold_file = root_ / "play-hold";
  DriverRun& d =
      start({{race.variable, std::string(race.value) + (hold ? ":" + hold_file.string() : "")}});
  sign_in(d);
  // While Play is held, release 2 is published; then Play goes on.
  std::thread publisher;
  if (hold) {
    publisher = std::thread([&] {
      if (wait_until([&] { return read_text(hold_file.string()) == "held\n"; }, 120s)) {
        service_->serve_release(test_service::ReleaseSite{world().r2, {}});
      }
      write_text(hold_file.string(), "go\n");
    });
  }
  EXPECT_EQ(refusal_of(d, "play {}"), race.text);
  if (publisher.joinable()) publisher.join();

  const json state = expect_abandoned_state(d);
  EXPECT_EQ(tag_of(state, "service"), race.service) << state.dump();
  EXPECT_FALSE(lock_held_elsewhere(home_.app_dir() / "launch.lock"));
  EXPECT_TRUE(processes_holding(fs::canonical(client_ / "game_pak")).empty());
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_TRUE(service_->issued_tickets().empty());
  EXPECT_TRUE(payloads(d.take_events(), "game-exited").empty());
  d.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PlayRaceTest,
    ::testing::Values(
        PlayRace{"ReleaseBetweenTheFirstAndSecondFetch", "QELVO_PLAY_HOLD", "after-scan",
                 "the signed required release changed while Play was being verified", "available"},
        PlayRace{"ReleaseBetweenTheSecondAndThirdFetch", "QELVO_PLAY_HOLD", "after-preparation",
                 "the signed required release changed while Play was being prepared", "available"},
        PlayRace{"SelectionChangedAfterTheScan", "QELVO_PLAY_CHANGE", "after-scan:select-again",
                 "the selected client changed while Play was being verified", "available"},
        PlayRace{"ServiceLostBeforeTheLaunchStep", "QELVO_PLAY_CHANGE",
                 "after-preparation:service-unavailable", kNotReady, "unavailable"}),
    [](const ::testing::TestParamInfo<PlayRace>& info) { return std::string(info.param.name); });

TEST_F(PlayDriverTest, PlayIsRefusedBesideAVelmoranStartedWithoutTheLauncher) {
  // Found by the launch lock before the scan, or by the check right before the start when it was
  // started while the ticket request waited; either way no game starts, and once it has ended
  // the client is ready again (launch.lock was released) and Play starts the game.
  for (const bool at_ticket : {false, true}) {
    SCOPED_TRACE(at_ticket ? "started while the ticket request waits" : "running before Play");
    // The launcher's game runs until the test ends it, so Play's answer is its gameRunning state.
    hold_the_next_game();
    DriverRun& d = start({game_runs_until_ended()});
    sign_in(d);
    const std::size_t tickets_before = service_->issued_tickets().size();
    std::atomic<bool> started{false};
    std::thread starter;
    if (at_ticket) {
      starter = when_ticket_requested([&] { started = start_outside(); });
    } else {
      started = start_outside();
    }
    EXPECT_EQ(refusal_of(d, "play {}"), kClientRunning);
    if (starter.joinable()) starter.join();
    EXPECT_TRUE(started.load());
    expect_abandoned(d);
    EXPECT_EQ(service_->issued_tickets().size(), tickets_before + (at_ticket ? 1 : 0));
    service_->clear_faults();
    service_->clear_requests();

    outside_.reset();
    const json refreshed = answer_ok(d.call("refresh_status {}"));
    EXPECT_EQ(tag_of(refreshed, "clientDisposition"), "ready") << refreshed.dump();
    d.take_events();
    EXPECT_EQ(tag_of(answer_ok(d.call("play {}")), "phase"), "gameRunning");
    end_the_game();
    const std::vector<json> exited = payloads(events_until(d, "game-exited", 60s), "game-exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0]["exitCode"], 0) << exited[0].dump();
    d.finish();
    fs::remove(record_file());
  }
}

TEST_F(PlayDriverTest, AManagedFileChangedAfterTheAssessmentIsAssessedAgain) {
  DriverRun& d = start();
  sign_in(d);
  const fs::path dll = client_ / "bin32" / "crysystem.dll";
  std::string bytes = read_text(dll.string());
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  fs::remove(dll);
  write_text(dll.string(), bytes);

  // The Play-time scan finds the mismatch; the full assessment settles the state.
  EXPECT_EQ(refusal_of(d, "play {}"),
            "the selected client does not match the signed required release");
  const json state = answer_ok(d.call("get_state {}"));
  EXPECT_EQ(tag_of(state, "phase"), "checking") << state.dump();
  EXPECT_EQ(tag_of(state, "clientDisposition"), "repairAvailable") << state.dump();
  EXPECT_EQ(tag_of(state, "clientAction"), "applyManaged") << state.dump();
  EXPECT_EQ(tag_of(state, "activity"), "") << state.dump();
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_TRUE(service_->issued_tickets().empty());
  d.finish();
}

TEST_F(PlayDriverTest, AnExecutableReplacedWhileTheGameRunsIsAssessedAgainAfterIt) {
  DriverRun& d = start({{"QELVO_STAND_IN_GAME_EXIT", "5"}, game_runs_until_ended()});
  sign_in(d);
  EXPECT_EQ(tag_of(answer_ok(d.call("play {}")), "phase"), "gameRunning");
  d.take_events();
  replace_with_copy(executable());
  end_the_game();

  // The path no longer names the file Play verified: the watch leaves gameRunning, the status
  // refresh assesses the (identical) copy as ready, and "game-exited" comes last.
  const std::vector<json> events = events_until(d, "game-exited", 60s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("event", ""), "game-exited");
  const std::vector<json> changes = payloads(events, "state-changed");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(tag_of(changes[0], "phase"), "checking") << changes[0].dump();
  EXPECT_EQ(tag_of(changes[0], "activity"), "verifying") << changes[0].dump();
  const std::vector<json> exited = payloads(events, "game-exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["exitCode"], 5) << exited[0].dump();
  EXPECT_TRUE(exited[0]["error"].is_null()) << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "clientDisposition"), "ready") << exited[0].dump();
  EXPECT_EQ(tag_of(exited[0]["state"], "clientAction"), "playManaged") << exited[0].dump();
  EXPECT_EQ(answer_ok(d.call("get_state {}")), exited[0]["state"]);
  d.finish();
}

TEST_F(PlayDriverTest, AChangedExecutableIsRefusedAndNothingStarts) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void()> change;  // after sign-in, before play
    std::function<std::string()> text;
    bool ticket_issued;
  };
  const std::vector<Case> cases = {
      {"one byte appended",
       [&] { std::ofstream(executable(), std::ios::binary | std::ios::app) << 'x'; },
       [&] {
         const ChildResult sum =
             run_child({"/usr/bin/sha256sum", executable().string()}, {{"PATH", "/usr/bin"}}, "");
         return "the selected Velmoran executable is not r208022 (SHA-256 " +
                sum.out.substr(0, 64) + "); choose the pinned r208022 client";
       },
       false},
      {"a link to a copy",
       [&] {
         fs::copy_file(executable(), elsewhere / "velmoran.exe",
                       fs::copy_options::overwrite_existing);
         fs::remove(executable());
         fs::create_symlink(elsewhere / "velmoran.exe", executable());
       },
       [] { return std::string("the selected directory is not an r208022 Velmoran client"); },
       false},
      // Swapped for a copy of itself while the ticket request waits, after the verification.
      {"swapped after the verification", [] {},
       [] {
         return std::string(
             "the selected Velmoran executable changed after verification: the executable path "
             "no longer names the verified file");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun& d = start();
    sign_in(d);
    const std::size_t tickets_before = service_->issued_tickets().size();
    c.change();
    std::atomic<bool> swapped{false};
    std::thread swapper;
    if (c.ticket_issued) {
      swapper = when_ticket_requested([&] {
        replace_with_copy(executable());
        swapped = true;
      });
    }
    const std::string text = refusal_of(d, "play {}");
    if (swapper.joinable()) swapper.join();
    EXPECT_EQ(swapped.load(), c.ticket_issued);
    EXPECT_EQ(text, c.text());
    expect_abandoned(d);
    EXPECT_EQ(service_->issued_tickets().size(), tickets_before + (c.ticket_issued ? 1 : 0));
    service_->clear_faults();
    service_->clear_requests();
    d.finish();
    restore_executable();
  }
}

}  // namespace
}  // namespace qelvo::testing
