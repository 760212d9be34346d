// What the Play driver tests share: a player signed in to the local service in release mode, with a
// client of a release-builder release whose bin32/velmoran.exe is the stand-in game, the headless
// launcher started for that player, and readers of the stand-in's record and the driver's events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "driver_harness.hpp"
#include "driver_world.hpp"
#include "platform/tests/lock_probe.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::testing {

inline constexpr char kNotReady[] =
    "play is allowed only when the signed required client and platform are ready";
inline constexpr char kLogin[] = R"(login {"username":"ann","password":"pw"})";
inline constexpr char kTicketRoute[] = "/api/launch-tickets";
inline constexpr char kExecutable[] = "bin32/velmoran.exe";
inline constexpr char kLoginHost[] = "login.play-test.invalid";
// Play's answer when its game start job fails (QELVO_GAME_START_FAULT) before or after the start.
inline constexpr char kGameStartFailed[] =
    "a background task failed: the job failed: game start fault point";

// What the stand-in game wrote about one start of it.
struct GameRecord {
  long pid = 0;
  std::string cwd;
  std::string program;  // the file it ran as its loader; empty when the system ran it itself
  std::vector<std::string> args;
  std::vector<int> fds;
  std::uint64_t mapping_size = 0;
  std::string key;       // hexadecimal
  std::string document;  // deciphered bytes
  std::string check;     // "ok" or "failed: <reason>"
  bool signalled = false;
};

// Every complete start in the stand-in's record file, in order.
std::vector<GameRecord> game_records(const std::filesystem::path& file);

// The payloads of the events named `name`, in order.
std::vector<nlohmann::json> payloads(const std::vector<nlohmann::json>& events,
                                     const std::string& name);

class PlayDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { set_up_release(world().r1); }
  // The player's client is a copy of the final client of the release at `release`, which the
  // service serves.
  void set_up_release(const std::string& release);
  // The games first: a driver ends only after its games have.
  void TearDown() override;

  static const DriverWorld& world() { return driver_world(); }
  std::filesystem::path record_file() const { return root_ / "game-record.txt"; }
  // The environment entry that keeps a started stand-in game running, after its record, until
  // end_the_game(): a game that ends only when the test is ready for its end.
  std::pair<const std::string, std::string> game_runs_until_ended() const {
    return {"QELVO_STAND_IN_GAME_UNTIL", (root_ / "game-end").string()};
  }
  void end_the_game() const { std::ofstream(root_ / "game-end") << "end\n"; }
  // After end_the_game(): the next game started runs until it is ended again.
  void hold_the_next_game() const { std::filesystem::remove(root_ / "game-end"); }
  // The stand-in's complete records once there are at least `count` (polled, at most `limit`;
  // fewer when they do not come): a started game writes its record on its own time, which may
  // come after Play has answered.
  std::vector<GameRecord> wait_for_records(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  std::filesystem::path executable() const { return client_ / kExecutable; }

  // One launcher start; the game it starts inherits `env` and writes its record.
  DriverRun& start(std::map<std::string, std::string> env = {});
  // initialize, then sign-in, which assesses the client of the served release as ready.
  void sign_in(DriverRun& d);
  // The error text of a command that must be refused.
  std::string refusal_of(DriverRun& d, const std::string& line);
  // The state of an abandoned Play, signed in: checking with no activity, disposition or action.
  // Answers the state.
  nlohmann::json expect_abandoned_state(DriverRun& d);
  // After a refused Play: the abandoned state, and nothing was started.
  void expect_abandoned(DriverRun& d);
  // The client's executable as it was released, as a plain file.
  void restore_executable();
  // The same bytes as a new file at `path`: the path no longer names the file it named.
  static void replace_with_copy(const std::filesystem::path& path);
  // Holds the next ticket answer and runs `act` on a thread as soon as the ticket request waits
  // for it (at most 60 s): after Play's verification, before the game's start. The answer goes on
  // once `act` has returned. The requests recorded so far are forgotten.
  std::thread when_ticket_requested(std::function<void()> act);
  // The client's own executable started by hand (no arguments: its check fails, it records its
  // start and sleeps); true once its record is written (at most 60 s).
  bool start_outside();
  std::string error_log() const;

  std::filesystem::path root_;
  std::string release_;  // the served release
  // What every launcher start inherits beside the game's record file.
  std::map<std::string, std::string> launcher_env_;
  std::filesystem::path client_;
  DriverHome home_;
  std::unique_ptr<test_service::TestService> service_;
  std::vector<std::unique_ptr<DriverRun>> runs_;
  std::unique_ptr<Child> outside_;  // a velmoran.exe started without the launcher
};

}  // namespace qelvo::testing
