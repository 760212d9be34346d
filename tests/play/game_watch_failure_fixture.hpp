// What the tests of a failing game watch share (the test build's QELVO_GAME_WATCH_FAULT points):
// the failure's text, the panic log it is recorded in, the client's launch.lock, the end of a
// game by the test, and a Play played to its end once the watch has failed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver_harness.hpp"
#include "driver_world.hpp"
#include "play_fixture.hpp"
#include "process_scan.hpp"

namespace qelvo::testing {

inline constexpr char kWatchFaultText[] = "a background task failed: game watch fault point";
inline constexpr char kPanicRecord[] = "=== panic at unix ";

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class GameWatchFailureTest : public PlayDriverTest {
 protected:
  std::filesystem::path launch_lock() const { return home_.app_dir() / "launch.lock"; }
  std::string panic_log() const {
    return read_text((home_.app_dir() / "logs" / "panic.log").string());
  }
  // Ends the `count`th game of this test (SIGKILL) once its record is written; answers its
  // process id, or 0 (a test failure) when the record does not come.
  long end_game(std::size_t count) {
    const std::vector<GameRecord> records = wait_for_records(count);
    if (records.size() < count) {
      ADD_FAILURE() << "game " << count << " wrote no record";
      return 0;
    }
    const long pid = records[count - 1].pid;
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    return pid;
  }
  // True once the flow holds at the hold point given `file` (it wrote "held"); false when it
  // does not within the two minutes a hold lasts.
  static bool wait_held(const std::filesystem::path& file) {
    return wait_until([&] { return read_text(file.string()) == "held\n"; },
                      std::chrono::seconds(120));
  }
  static void let_go(const std::filesystem::path& file) { write_text(file.string(), "go\n"); }
  // Play, then the game's end: its one "game-exited" reports its exit code, no error and the
  // client ready.
  void expect_play_to_its_end(DriverRun& d, std::size_t count) {
    using namespace std::chrono_literals;
    const nlohmann::json started = answer_ok(d.call("play {}"));
    EXPECT_EQ(tag_of(started, "phase"), "gameRunning") << started.dump();
    const long pid = end_game(count);
    const std::vector<nlohmann::json> exited =
        payloads(events_until(d, "game-exited", 60s), "game-exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0]["processId"], pid) << exited[0].dump();
    EXPECT_EQ(exited[0]["exitCode"], 128 + SIGKILL) << exited[0].dump();
    EXPECT_TRUE(exited[0]["error"].is_null()) << exited[0].dump();
    EXPECT_EQ(tag_of(exited[0]["state"], "clientDisposition"), "ready") << exited[0].dump();
    EXPECT_FALSE(lock_held_elsewhere(launch_lock()));
  }
};

}  // namespace qelvo::testing
