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
#include "platform/os/program_kinds.hpp"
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
  // Programs are run by their paths here, so PATH stays as it is.
  out.push_back("WINEPREFIX=" + prefix);
  out.push_back("WINEDEBUG=-all");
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

// The folder of this run's test Wine files: the build's, or the one QELVO_TEST_WINE_DIR names
// (a second pass of the tests that plays a host of another kind keeps its files apart).
std::string wine_root() {
  const char* other = std::getenv("QELVO_TEST_WINE_DIR");
  return other != nullptr && *other != '\0' ? other : QELVO_TEST_WINE_DIR;
}

// Holds the template lock of the test Wine folder while it lives.
class RootLock {
 public:
  RootLock() {
    fs::create_directories(wine_root());
    const std::string path = wine_root() + "/template.lock";
    fd_ = platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_ || !platform::lock_exclusive(fd_.get())) {
      throw std::runtime_error("cannot lock " + path);
    }
  }
  ~RootLock() { platform::unlock_file(fd_.get()); }

 private:
  platform::UniqueFd fd_;
};

// Wine's 64-bit loader: "wine64" on PATH, else where Debian installs it; empty when absent.
std::string wine64_path() {
  if (std::string found = find_on_path("wine64"); !found.empty()) return found;
  const std::string debian = "/usr/lib/wine/wine64";
  return ::access(debian.c_str(), X_OK) == 0 ? debian : std::string();
}

// The folder whose "wine" runs Wine's 64-bit loader, as a desktop with only that part has it.
std::string loader_64_folder() { return wine_root() + "/loader-64"; }

// Whether the host runs 32-bit Windows programs, and why not.
WindowsHost detect_windows_host() {
  if (platform::kernel_refuses_32_bit_programs()) {
    return {false, "its kernel runs no 32-bit programs (Exec format error)"};
  }
  const std::string wine64 = wine64_path();
  if (wine64.empty()) return {!find_on_path("wine").empty(), "Wine is not installed"};
  std::error_code ec;
  const fs::path resolved = fs::canonical(wine64, ec);
  const std::string wine32 = ((ec ? fs::path(wine64) : resolved).parent_path() / "wine").string();
  if (::access(wine32.c_str(), X_OK) != 0) {
    return {false, "Wine's 32-bit loader " + wine32 + " is not installed"};
  }
  if (const int code = run(wine32, {"--version"}, wine_root() + "/no-prefix"); code != 0) {
    return {false, "Wine's 32-bit loader " + wine32 + " does not start (" +
                       (code < 0 ? std::string("it could not be run") :
                                   "exit status " + std::to_string(code)) + ")"};
  }
  return {true, ""};
}

// The host's kind from the run's record, made first when it is missing (under the lock). Where
// the host runs no 32-bit Windows program, the 64-bit loader's "wine" is written beside it.
WindowsHost read_or_detect_windows_host() {
  RootLock lock;
  const std::string record = wine_root() + "/host";
  {
    std::ifstream in(record);
    std::string kind, why;
    if (std::getline(in, kind) && (kind == "32" || kind == "64")) {
      std::getline(in, why);
      return {kind == "32", why};
    }
  }
  WindowsHost host = detect_windows_host();
  if (!host.runs_32_bit) {
    fs::create_directories(loader_64_folder());
    const std::string wine = loader_64_folder() + "/wine";
    std::ofstream(wine + ".new", std::ios::trunc)
        << "#!/bin/sh\n# Wine's 64-bit loader, run as a desktop without Wine's 32-bit part runs it.\n"
        << "[ -n \"$WINELOADER\" ] || export WINELOADER='" << wine64_path() << "'\n"
        << "exec '" << wine64_path() << "' \"$@\"\n";
    fs::permissions(wine + ".new", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    fs::rename(wine + ".new", wine);
  }
  std::ofstream(record + ".new", std::ios::trunc)
      << (host.runs_32_bit ? "32" : "64") << "\n" << host.why_not << "\n";
  fs::rename(record + ".new", record);
  return host;
}

// Makes the template at `folder` (under the caller's lock): wineboot, the crash dialog off, then
// the server's end. Made under another name and renamed, so an interrupted run leaves no
// half-made template.
void make_template(const std::string& folder) {
  const std::string making = folder + ".making";
  std::error_code ec;
  fs::remove_all(making, ec);
  const std::string wine = wine_loader_path();
  if (wine.empty()) throw std::runtime_error("no Wine loader: \"wine\" is not on PATH");
  run_step(wine, {"wineboot", "-i"}, making);
  run_step(wine,
           {"reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t",
            "REG_DWORD", "/d", "0", "/f"},
           making);
  run_step(needed_program("wineserver"), {"-w"}, making);
  remove_server_folder(making);
  fs::rename(making, folder);
}

}  // namespace

const WindowsHost& windows_host() {
  static const WindowsHost host = read_or_detect_windows_host();
  return host;
}

std::string windows_stand_in_game_path() {
  return windows_host().runs_32_bit ? windows_stand_in_game_32_path()
                                    : windows_stand_in_game_64_path();
}

std::string windows_stand_in_game_32_path() { return QELVO_WINDOWS_STAND_IN_GAME; }

std::string windows_stand_in_game_64_path() { return QELVO_WINDOWS_STAND_IN_GAME_64; }

std::string game_starter_path() {
  return windows_host().runs_32_bit ? game_starter_32_path() : game_starter_64_path();
}

std::string game_starter_32_path() { return QELVO_GAME_STARTER; }

std::string game_starter_64_path() { return QELVO_GAME_STARTER_64; }

std::string wine_loader_path() {
  if (windows_host().runs_32_bit) return find_on_path("wine");
  const std::string wine = loader_64_folder() + "/wine";
  return wine64_path().empty() || ::access(wine.c_str(), X_OK) != 0 ? std::string() : wine;
}

void prepare_wine_prefix(const std::string& dir) {
  (void)windows_host();
  {
    RootLock lock;
    const std::string template_dir = wine_root() + "/template";
    if (!fs::is_directory(template_dir)) make_template(template_dir);
  }
  const std::string template_dir = wine_root() + "/template";

  fs::create_directories(dir);
  run_step(needed_program("cp"), {"-a", template_dir + "/.", dir}, dir);
  // The prefix's server stays until remove_wine_prefix: a server that ends a few seconds after
  // its last program would meet a test's next program while ending (the launcher runs the loader
  // again then; a test that runs the loader itself would not).
  run_step(needed_program("wineserver"), {"-p"}, dir);
}

std::map<std::string, std::string> wine_prefix_environment(const std::string& dir) {
  std::map<std::string, std::string> out{{"WINEPREFIX", dir}, {"WINEDEBUG", "-all"}};
  if (!windows_host().runs_32_bit) {
    const char* path = std::getenv("PATH");
    const std::string folder = loader_64_folder();
    std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    // Once only, however often a test process sets it.
    if (!rest.starts_with(folder + ":")) rest = folder + ":" + rest;
    out["PATH"] = rest;
  }
  return out;
}

void use_wine_prefix(const std::string& dir) {
  for (const auto& [name, value] : wine_prefix_environment(dir)) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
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
