/*
 * Drives the headless launcher over a line protocol: commands go to its standard input, and each
 * JSON line it prints is either an event or an answer with an id. DriverHome lays out a player's
 * folders and builds the environment and session command that DriverRun starts as a Child. create
 * has to come before a run, because env only names the folders. Events gather in events_ until
 * take_events empties it.
 */
#include "driver_harness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qelvo::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// A variable that is set but empty counts as a value, so the fallback is not used for it.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path DriverHome::app_dir() const { return root / "data" / "com.velmorancorvane.launcher"; }

void DriverHome::create(const std::string& api_base_url) const {
  fs::create_directories(root / "home");
  fs::create_directories(app_dir());
  // The XDG runtime folder must be accessible to its owner alone, so its mode is set explicitly
  // and not left to the umask.
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  // The URL enters the JSON text unescaped, so it must hold no quotes or backslashes.
  std::ofstream(app_dir() / "settings.json") << "{\"apiBaseUrl\": \"" << api_base_url << "\"}\n";
}

// Built from nothing: only PATH and the sanitizer options come from the test's own environment,
// which keeps the tester's real home and session out of the run.
std::map<std::string, std::string> DriverHome::env() const {
  std::map<std::string, std::string> e = {{"HOME", (root / "home").string()},
                                          {"XDG_DATA_HOME", (root / "data").string()},
                                          {"XDG_RUNTIME_DIR", (root / "run").string()},
                                          {"PATH", env_or("PATH", "/usr/bin:/bin")}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) e[name] = value;
  }
  return e;
}

std::vector<std::string> DriverHome::in_keyring_session(const std::string& script,
                                                        const std::string& program) const {
  // Child calls execve, which does not search PATH, so /usr/bin/env is there to find
  // dbus-run-session. The daemon reads the keyring password from the pipe, leaving the session's
  // standard input to the script, and its output is discarded so it cannot mix with the driver's
  // lines.
  std::vector<std::string> argv = {
      "/usr/bin/env",
      "dbus-run-session",
      "--",
      "sh",
      "-c",
      "echo -n home-keyring | gnome-keyring-daemon --unlock --components=secrets "
      ">/dev/null 2>&1; " +
          script};
  if (!program.empty()) argv.push_back(program);
  return argv;
}

std::string DriverHome::installed(const std::string& program) const {
  const fs::path folder = root / "install";
  const fs::path target = folder / fs::path(program).filename();
  fs::create_directories(folder);
  if (!fs::exists(target)) {
    std::error_code linked;
    // The error_code form keeps a failed link, for example across file systems, from throwing, so
    // the copy can take over.
    fs::create_hard_link(program, target, linked);
    if (linked) fs::copy_file(program, target);
  }
  return target.string();
}

DriverRun::DriverRun(const DriverHome& home, const std::string& driver, const std::string& before,
                     const std::map<std::string, std::string>& extra_env,
                     const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  // With `before` set to "x" the script is x; exec "$0". exec replaces the shell with the driver,
  // and passing the path as $0 spares quoting it.
  for (auto& a : home.in_keyring_session(before + (before.empty() ? "" : "; ") + "exec \"$0\"",
                                         home.installed(driver))) {
    argv.push_back(std::move(a));
  }
  auto env = home.env();
  for (const auto& [name, value] : extra_env) env[name] = value;
  child_ = std::make_unique<Child>(argv, env);
}

json DriverRun::call(const std::string& line, std::chrono::seconds limit) {
  auto answer = call_watching(line, {}, limit);
  if (answer) return *answer;
  // Only the command word is named, which keeps arguments such as a login's password out of the
  // test log.
  ADD_FAILURE() << "no answer to " << line.substr(0, line.find(' '))
                << "; the driver's standard error so far:\n"
                << child_->err_so_far();
  return json::object();
}

std::optional<json> DriverRun::call_watching(const std::string& line,
                                             const std::function<void(const json&)>& on_event,
                                             std::chrono::seconds limit) {
  return answer_to(send(line), on_event, limit);
}

// The id is not sent: it is the count of lines so far, starting at 1, and the driver's numbering
// has to agree. A line feed inside `line` would break that count.
int DriverRun::send(const std::string& line) {
  const int id = ++sent_;
  child_->write_stdin(line + "\n");
  return id;
}

std::optional<json> DriverRun::answer_to(int id, const std::function<void(const json&)>& on_event,
                                         std::chrono::seconds limit) {
  if (auto kept = answers_.find(id); kept != answers_.end()) {
    json answer = std::move(kept->second);
    answers_.erase(kept);
    return answer;
  }
  for (int i = 0; i < 100000; ++i) {
    // The limit applies to each line read, so it bounds silence and not the whole wait; a driver
    // that keeps printing events is not cut off by it.
    auto out = child_->read_line(limit);
    if (!out) break;
    json parsed = json::parse(*out, nullptr, false);
    if (parsed.is_discarded()) {
      ADD_FAILURE() << "not a JSON line: " << *out;
      continue;
    }
    if (parsed.contains("event")) {
      // The callback sees the event before it is moved into events_, so take_events returns it as
      // well.
      if (on_event) on_event(parsed);
      events_.push_back(std::move(parsed));
    } else if (parsed.value("id", 0) == id) {
      return parsed;
    } else {
      answers_[parsed.value("id", 0)] = std::move(parsed);
    }
  }
  return std::nullopt;
}

std::vector<json> DriverRun::take_events() {
  std::vector<json> taken;
  taken.swap(events_);
  return taken;
}

void DriverRun::close_input() { child_->close_stdin(); }

std::string DriverRun::finish() {
  // The exit code is that of the process Child started, meaning the wrapper or session command
  // around the driver.
  ChildResult r = child_->finish(std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out + "\n" + r.err;
}

int DriverRun::end() { return child_->finish(std::chrono::seconds(60)).exit_code; }

json answer_ok(const json& answer) {
  // EXPECT records the failure and lets the test go on with an empty object, for which tag_of
  // answers "".
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.value("ok", json::object());
}

std::string tag_of(const json& snapshot, const char* member) {
  // The contains check comes first because operator[] on a const object requires the key to exist.
  return snapshot.contains(member) && snapshot[member].is_object()
             ? snapshot[member].value("kind", "")
             : "";
}

}  // namespace qelvo::testing
