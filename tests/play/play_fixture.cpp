/*
 * Prepares a player's world on disk, starts launchers in it and reads back what the started games
 * wrote. set_up_release fills the members that the other methods build on: the scratch root, the
 * client copy, the service and the player's home, so it has to run first. start then adds
 * launchers to runs_, sign_in brings one to the point where Play is allowed, and the record file
 * under the root links a started game to the checks. TearDown takes it all apart.
 */
#include "play_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "process_scan.hpp"
#include "scratch_folder.hpp"

namespace qelvo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  // Reads two digits at a time, so "3c70" gives "<p"; a single digit left at the end is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

// Parses one "key value" pair per line between "start" and "end". A record is added only at its
// "end", so a game still writing is not counted yet.
std::vector<GameRecord> game_records(const fs::path& file) {
  std::vector<GameRecord> out;
  std::istringstream lines(read_text(file.string()));
  std::optional<GameRecord> open;
  for (std::string line; std::getline(lines, line);) {
    const auto blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    // Only the first blank separates, so a value keeps its own blanks: "arg a b" gives "a b". A
    // line without a blank has an empty value.
    const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "start") {
      // A second "start" before an "end" discards the half-read record.
      open = GameRecord{};
    } else if (!open) {
      continue;
    } else if (key == "end") {
      out.push_back(std::move(*open));
      open.reset();
    } else if (key == "pid") {
      open->pid = std::stol(value);
    } else if (key == "cwd") {
      open->cwd = value;
    } else if (key == "program") {
      open->program = value;
    } else if (key == "arg") {
      open->args.push_back(value);
    } else if (key == "fd") {
      open->fds.push_back(std::stoi(value));
    } else if (key == "mapping-size") {
      open->mapping_size = std::stoull(value);
    } else if (key == "key") {
      open->key = value;
    } else if (key == "document") {
      open->document = from_hex(value);
    } else if (key == "check") {
      open->check = value;
    } else if (key == "signal") {
      open->signalled = value == "yes";
    }
  }
  return out;
}

// An event with the wanted name must carry a "payload", since the lookup on a const object does
// not add a missing key.
std::vector<json> payloads(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e.value("event", "") == name) out.push_back(e["payload"]);
  }
  return out;
}

void PlayDriverTest::set_up_release(const std::string& release) {
  // A short root: the keyring's control socket lies below it, and socket paths are short.
  root_ = make_scratch_folder("ply");
  release_ = release;
  client_ = root_ / "client";
  // A copy of its own lets a test change the client while the release stays intact as the source
  // for restore_executable.
  fs::copy(release_ + "/final", client_, fs::copy_options::recursive);
  // The service comes before the player's home and settings because both need its base URL.
  service_ = start_world_service(root_ / "service-trust", "ann", "pw");
  service_->serve_release(test_service::ReleaseSite{release_, {}});
  home_.root = root_ / "player";
  home_.create(service_->base_url());
  // The start-up overrides skipIntro (on) and hideSplash (off) whatever the file holds.
  const json settings = {{"apiBaseUrl", service_->base_url()},
                         {"clientRoot", client_.string()},
                         {"loginHost", kLoginHost},
                         {"loginPort", 7101},
                         {"locale", "de_de"},
                         {"skipIntro", true},
                         {"hideSplash", true}};
  std::ofstream(home_.app_dir() / "settings.json") << settings.dump(2) << "\n";
}

void PlayDriverTest::TearDown() {
  end_processes_below(client_.string());
  outside_.reset();
  runs_.clear();
  // The service goes after the launchers that talk to it, and the folder last, since the client,
  // home and records lie in it.
  service_.reset();
  remove_scratch_folder(root_);
}

// Each poll reads the whole file again, and the last reading is returned even after a timeout, so
// callers check the size themselves.
std::vector<GameRecord> PlayDriverTest::wait_for_records(std::size_t count,
                                                         std::chrono::milliseconds limit) const {
  std::vector<GameRecord> records;
  wait_until(
      [&] {
        records = game_records(record_file());
        return records.size() >= count;
      },
      limit);
  return records;
}

DriverRun& PlayDriverTest::start(std::map<std::string, std::string> env) {
  // insert keeps existing keys, so a caller's entry wins over launcher_env_; the record path is
  // assigned afterwards and wins over both.
  env.insert(launcher_env_.begin(), launcher_env_.end());
  env["QELVO_STAND_IN_GAME_RECORD"] = record_file().string();
  runs_.push_back(std::make_unique<DriverRun>(home_, QELVO_DRIVER, "", env));
  // The reference survives later starts: a growing runs_ moves the pointers, not the runs.
  return *runs_.back();
}

void PlayDriverTest::sign_in(DriverRun& d) {
  answer_ok(d.call("initialize {}"));
  const json signed_in = answer_ok(d.call(kLogin));
  EXPECT_EQ(tag_of(signed_in, "clientDisposition"), "ready") << signed_in.dump();
  EXPECT_EQ(tag_of(signed_in, "clientAction"), "playManaged") << signed_in.dump();
  // Drops the sign-in's events so that later checks see only what follows.
  d.take_events();
}

std::string PlayDriverTest::refusal_of(DriverRun& d, const std::string& line) {
  const json answer = d.call(line);
  EXPECT_FALSE(answer.contains("ok")) << answer.dump();
  return answer.value("err", "");
}

json PlayDriverTest::expect_abandoned_state(DriverRun& d) {
  const json state = answer_ok(d.call("get_state {}"));
  EXPECT_EQ(tag_of(state, "phase"), "checking") << state.dump();
  EXPECT_EQ(tag_of(state, "activity"), "") << state.dump();
  EXPECT_EQ(tag_of(state, "clientDisposition"), "") << state.dump();
  EXPECT_EQ(tag_of(state, "clientAction"), "") << state.dump();
  EXPECT_EQ(tag_of(state, "authentication"), "signedIn") << state.dump();
  return state;
}

// Fits only while no game has written to the record file in this test, as an earlier record would
// fail the check. It also uses up the pending events.
void PlayDriverTest::expect_abandoned(DriverRun& d) {
  expect_abandoned_state(d);
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_TRUE(payloads(d.take_events(), "game-exited").empty());
}

void PlayDriverTest::restore_executable() {
  // copy_file fails on an existing target by default, so the old file goes first.
  fs::remove(executable());
  fs::copy_file(release_ + "/final/" + kExecutable, executable());
  fs::permissions(executable(), fs::perms::owner_all);
}

void PlayDriverTest::replace_with_copy(const fs::path& path) {
  const fs::path old = path.string() + ".old";
  fs::rename(path, old);
  fs::copy_file(old, path);
  fs::permissions(path, fs::perms::owner_all);
  // The old file is kept until the copy exists, so the copy cannot be given the old one's inode
  // number.
  fs::remove(old);
}

// The fault is in place before this returns, so a Play sent afterwards meets the gate. The caller
// must join the thread.
std::thread PlayDriverTest::when_ticket_requested(std::function<void()> act) {
  service_->clear_requests();
  auto gate = std::make_shared<test_service::ScopedGate>(*service_, "ticket");
  test_service::Fault held;
  held.gate = gate->name();
  held.times = 1;
  service_->fault("POST", kTicketRoute, held);
  return std::thread([gate, act = std::move(act)] {
    // If no request arrives in time, act is skipped, but the gate still opens.
    if (gate->wait_until_held(1, 60s)) act();
    gate->open();
  });
}

// Uses a record file of its own, leaving the count in record_file() alone; an older one is removed
// first, or the wait would end on it at once.
bool PlayDriverTest::start_outside() {
  const fs::path record = root_ / "outside-record.txt";
  fs::remove(record);
  outside_ = std::make_unique<Child>(
      std::vector<std::string>{executable().string()},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                         {"QELVO_STAND_IN_GAME_RECORD", record.string()},
                                         {"QELVO_STAND_IN_GAME_DELAY_MS", "120000"}});
  return wait_until([&] { return !game_records(record).empty(); }, 60s);
}

std::string PlayDriverTest::error_log() const {
  return read_text((home_.app_dir() / "logs" / "launcher-errors.log").string());
}

}  // namespace qelvo::testing
