// The launcher program from the install layout, started by a test in a home of its own: what it
// writes on standard error goes to a file, and it never outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qelvo::testing {

// A scratch folder with "home", "data" (XDG_DATA_HOME) and "runtime" (XDG_RUNTIME_DIR), and the
// environment that points the launcher there; display, session bus and sanitizer options are
// kept. Removed with everything in it when destroyed.
struct LauncherHome {
  std::filesystem::path dir;
  std::vector<std::string> env;

  LauncherHome();
  ~LauncherHome();
  LauncherHome(const LauncherHome&) = delete;
  LauncherHome& operator=(const LauncherHome&) = delete;

  // The launcher's data folder (settings.json, logs/panic.log), not made here.
  std::filesystem::path data_folder() const;
  // `env` without the variables named in `names`, plus `extra` ("NAME=value" each).
  std::vector<std::string> env_with(const std::vector<std::string>& names_removed,
                                    const std::vector<std::string>& extra) const;
};

// A started launcher; killed and reaped when destroyed if it is still running.
struct LauncherProcess {
  pid_t pid = -1;
  std::filesystem::path stderr_path;
  LauncherProcess() = default;
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;
  LauncherProcess(LauncherProcess&& other) noexcept;
  ~LauncherProcess();

  // The exit code (128 + signal when killed by one), or none while it still runs after `limit`.
  // Once it answers a code the process is reaped.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
};

// How a launcher is started beyond its environment.
struct LaunchOptions {
  std::optional<std::filesystem::path> program;  // none: the build's launcher program
  std::vector<int> closed;  // standard descriptors (0 to 2) the launcher starts without
  int stderr_fd = -1;       // when set, its standard error (in place of the file)
};

// Standard input and output from /dev/null, standard error into `stderr_path`, unless `options`
// closes them.
LauncherProcess spawn_launcher(const std::vector<std::string>& env,
                               const std::filesystem::path& stderr_path,
                               const LaunchOptions& options = {});

std::string read_all(const std::filesystem::path& path);

}  // namespace qelvo::testing
