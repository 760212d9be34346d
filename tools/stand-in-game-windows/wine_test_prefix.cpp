#include "wine_test_prefix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/os/fd.hpp"
#include "platform/os/flock.hpp"
#include "platform/os/spawn.hpp"

extern char** environ;

namespace qelvo::test {
namespace {

namespace fs = std::filesystem;

// What a step may take at most: wineboot on a slow, loaded machine included.
constexpr std::chrono::minutes kStepLimit{10};

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty()) {
      const std::string candidate = folder + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

std::string needed_program(const std::string& name) {
  std::string found = find_on_path(name);
  if (found.empty()) throw std::runtime_error("\"" + name + "\" is not on PATH");
  return found;
}

// This process's environment without the display (the template is made without one) and with
// the entries of `wine` for `prefix`.
std::vector<std::string> environment_for(const std::string& prefix) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "WINEPREFIX" ||
        name == "WINEDEBUG" || name == "WINEDLLOVERRIDES") {
      continue;
    }
    out.push_back(entry);
  }
  for (const auto& [name, value] : wine_prefix_environment(prefix)) out.push_back(name + "=" + value);
  // No Mono and no Gecko: nothing here needs them, and their installers would ask for downloads.
  out.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
  return out;
}

// Runs `program` with `args` for `prefix`; its exit code, or -1 when it did not end in time
// (it is then killed) or could not be started.
int run(const std::string& program, const std::vector<std::string>& args,
        const std::string& prefix) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.environment = environment_for(prefix);
  auto child = platform::spawn_process(options);
  if (!child) return -1;
  auto ended = platform::wait_process_end(child->pidfd.get(), kStepLimit);
  if (!ended || *ended != platform::WaitOutcome::Ended) ::kill(child->pid, SIGKILL);
  auto status = platform::reap_child(*child);
  if (!status || !status->exit_code || !ended || *ended != platform::WaitOutcome::Ended) return -1;
  return *status->exit_code;
}

void run_step(const std::string& program, const std::vector<std::string>& args,
              const std::string& prefix) {
  const int code = run(program, args, prefix);
  if (code != 0) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error(line + " failed (" + std::to_string(code) + ") for " + prefix);
  }
}

// Wine keeps its server's socket in a folder of its own (TMPDIR or /tmp, "wine-XXXXXX") that the
// prefix's file "wineserver" names. Removes both.
void remove_server_folder(const std::string& prefix) {
  std::ifstream note(prefix + "/wineserver");
  std::string name;
  std::getline(note, name);
  std::error_code ec;
  if (name.size() == 11 && name.starts_with("wine-") && name.find('/') == std::string::npos) {
    const char* tmp = std::getenv("TMPDIR");
    fs::remove_all(fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / name, ec);
  }
  fs::remove(prefix + "/wineserver", ec);
}

// Makes the template at `folder` (under the caller's lock): wineboot, the crash dialog off, then
// the server's end. Made under another name and renamed, so an interrupted run leaves no
// half-made template.
void make_template(const std::string& folder) {
  const std::string making = folder + ".making";
  std::error_code ec;
  fs::remove_all(making, ec);
  run_step(needed_program("wineboot"), {"-i"}, making);
  run_step(needed_program("wine"),
           {"reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t",
            "REG_DWORD", "/d", "0", "/f"},
           making);
  run_step(needed_program("wineserver"), {"-w"}, making);
  remove_server_folder(making);
  fs::rename(making, folder);
}

}  // namespace

std::string windows_stand_in_game_path() { return QELVO_WINDOWS_STAND_IN_GAME; }

std::string windows_stand_in_game_64_path() { return QELVO_WINDOWS_STAND_IN_GAME_64; }

std::string game_starter_path() { return QELVO_GAME_STARTER; }

std::string wine_loader_path() { return find_on_path("wine"); }

void prepare_wine_prefix(const std::string& dir) {
  const std::string root = QELVO_TEST_WINE_DIR;
  fs::create_directories(root);
  const std::string lock_path = root + "/template.lock";
  platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock || !platform::lock_exclusive(lock.get())) {
    throw std::runtime_error("cannot lock " + lock_path);
  }
  const std::string template_dir = root + "/template";
  if (!fs::is_directory(template_dir)) make_template(template_dir);
  platform::unlock_file(lock.get());

  fs::create_directories(dir);
  run_step(needed_program("cp"), {"-a", template_dir + "/.", dir}, dir);
  // The prefix's server stays until remove_wine_prefix: a server that ends a few seconds after
  // its last program would meet a test's next program while ending (the launcher runs the loader
  // again then; a test that runs the loader itself would not).
  run_step(needed_program("wineserver"), {"-p"}, dir);
}

std::map<std::string, std::string> wine_prefix_environment(const std::string& dir) {
  return {{"WINEPREFIX", dir}, {"WINEDEBUG", "-all"}};
}

void remove_wine_prefix(const std::string& dir) {
  if (const std::string wineserver = find_on_path("wineserver"); !wineserver.empty()) {
    (void)run(wineserver, {"-k"}, dir);
  }
  remove_server_folder(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace qelvo::test
