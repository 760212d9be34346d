// The headless launcher as a test drives it: one start of the driver program inside a private
// session bus whose keyring lives in the player's data folder, lines sent one at a time, answers
// matched to their line and the events printed in between kept in order.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace qelvo::testing {

// One player's folders below one root: home, data (with the launcher's folder and the keyring)
// and runtime folder; the launcher's settings point at `api_base_url`.
struct DriverHome {
  std::filesystem::path root;
  std::filesystem::path app_dir() const;
  void create(const std::string& api_base_url) const;
  std::map<std::string, std::string> env() const;
  // sh -c `script` in a new private session bus whose keyring is unlocked first; `program` is $0.
  std::vector<std::string> in_keyring_session(const std::string& script,
                                              const std::string& program = "") const;
  // The player's own install folder (root/install) holding `program` (linked, or copied where a
  // link cannot be made): a launcher keeps its install folder's update lock while it runs, so
  // players sharing the build's program would wait on each other. Answers the program's path there.
  std::string installed(const std::string& program) const;
};

class DriverRun {
 public:
  // Starts `driver` for `home`; `before` runs in its session first. `extra_env` joins the
  // environment; `wrapper` (a program and its arguments) starts the whole session.
  DriverRun(const DriverHome& home, const std::string& driver, const std::string& before = "",
            const std::map<std::string, std::string>& extra_env = {},
            const std::vector<std::string>& wrapper = {});

  // Sends one command line and waits for its answer ({"ok":...} or {"err":"..."}).
  nlohmann::json call(const std::string& line,
                      std::chrono::seconds limit = std::chrono::seconds(90));
  // The same, handing each event to `on_event` as it arrives; none (and no test failure) when
  // the driver ends or stays silent for `limit` before it answers.
  std::optional<nlohmann::json> call_watching(
      const std::string& line, const std::function<void(const nlohmann::json&)>& on_event,
      std::chrono::seconds limit = std::chrono::seconds(90));
  // Sends one command line without waiting; answers its id for answer_to.
  int send(const std::string& line);
  // Waits for the answer to the line sent as `id` (kept when it came while another line was
  // awaited), handing each event to `on_event` as it arrives; none when the driver ends or stays
  // silent for `limit` first.
  std::optional<nlohmann::json> answer_to(
      int id, const std::function<void(const nlohmann::json&)>& on_event = {},
      std::chrono::seconds limit = std::chrono::seconds(90));
  // The events seen since the last call to this, in order.
  std::vector<nlohmann::json> take_events();
  // Ends the driver's input: it then waits for its running commands and its games, and ends.
  void close_input();
  // Ends the run (exit code 0 expected); answers everything it printed.
  std::string finish();
  // Ends the run whatever its exit code (a driver that was killed); answers the exit code.
  int end();

 private:
  std::unique_ptr<Child> child_;
  int sent_ = 0;
  std::vector<nlohmann::json> events_;
  std::map<int, nlohmann::json> answers_;  // answers that came while another was awaited
};

// The snapshot of an answer that succeeded (a test failure otherwise).
nlohmann::json answer_ok(const nlohmann::json& answer);
// The "kind" of a tagged snapshot member, or "" when it is null.
std::string tag_of(const nlohmann::json& snapshot, const char* member);
// The value of an environment variable, or `fallback`.
std::string env_or(const char* name, const char* fallback);
// The whole content of a file; empty when it cannot be read.
std::string read_all(const std::filesystem::path& path);

}  // namespace qelvo::testing
