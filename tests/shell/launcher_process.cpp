/*
 * Sets up a private home for a test and runs the launcher in it as a child process. The
 * environment list LauncherHome builds goes to spawn_launcher, as it stands or edited by env_with,
 * and the LauncherProcess that comes back owns the child. Its pid is above 0 while there is a
 * child to reap; a failed spawn, a move away and a successful wait_exit each leave -1. The home
 * should outlive the process, because its destructor removes the child's folders.
 */
#include "launcher_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qelvo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// "HOME" matches "HOME=/x" but not "HOMEPAGE=/x"; the size check keeps the look at the '=' inside
// the entry.
bool names_variable(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

}  // namespace

LauncherHome::LauncherHome() {
  char pattern[] = "/tmp/qelvo-launcher-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
  for (const char* sub : {"home", "data", "runtime"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  // The inherited values are dropped before the new ones are added, since with two entries of one
  // name the reader would decide which counts.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (names_variable(entry, "HOME") || names_variable(entry, "XDG_DATA_HOME") ||
        names_variable(entry, "XDG_RUNTIME_DIR"))
      continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
  // Without the accessibility bridge: many windows at once on one test bus slow it to a crawl.
  env.push_back("NO_AT_BRIDGE=1");
}

LauncherHome::~LauncherHome() {
  // The error_code overload reports a failed removal without throwing, which in a destructor would
  // end the test program.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

fs::path LauncherHome::data_folder() const { return dir / "data" / "com.velmorancorvane.launcher"; }

std::vector<std::string> LauncherHome::env_with(const std::vector<std::string>& names_removed,
                                                const std::vector<std::string>& extra) const {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    bool removed = false;
    for (const std::string& name : names_removed) removed = removed || names_variable(entry, name);
    if (!removed) out.push_back(entry);
  }
  // Added unfiltered: to replace a variable, name it in `names_removed` as well.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

LauncherProcess::LauncherProcess(LauncherProcess&& other) noexcept
    : pid(other.pid), stderr_path(std::move(other.stderr_path)) {
  other.pid = -1;
}

LauncherProcess::~LauncherProcess() {
  // With WNOHANG, 0 means still running; a child that has already ended is reaped by this very
  // call and needs no kill.
  if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::optional<int> LauncherProcess::wait_exit(std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Checked before the deadline, so a limit of 0 still looks once. A child killed by SIGKILL (9)
    // gives 137.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

LauncherProcess spawn_launcher(const std::vector<std::string>& env, const fs::path& stderr_path,
                               const LaunchOptions& options) {
  LauncherProcess child;
  child.stderr_path = stderr_path;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // File actions run in the order added, so these closes undo the redirections above; with 2
  // closed, the stderr file is still created but stays empty.
  for (int fd : options.closed) posix_spawn_file_actions_addclose(&actions, fd);
  std::string exe = options.program ? options.program->string() : QELVO_LAUNCHER_EXE;
  std::vector<char*> argv{exe.data(), nullptr};
  // posix_spawn takes pointers to non-const char, so the strings are copied; the copies must live
  // until the call returns.
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The launcher starts with SIGPIPE at its default action, as from a terminal, whatever the
  // test runner left it at.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  if (posix_spawn(&child.pid, exe.c_str(), &actions, &attr, argv.data(), envp.data()) != 0)
    child.pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// A file that cannot be opened reads as an empty string, the same as an empty one.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qelvo::testing
