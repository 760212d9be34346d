// The launcher program's start-ups that fail, from the install layout: each ends with exit code
// 101 after recording its panic in logs/panic.log and reporting it on standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qelvo::testing::LauncherHome;
using qelvo::testing::LauncherProcess;
using qelvo::testing::read_all;
using qelvo::testing::spawn_launcher;

namespace {

struct FailedStart {
  const char* name;
  std::vector<std::string> removed;  // variables taken out of the launcher's environment
  std::vector<std::string> extra;    // variables added
  std::string in_panic_log;          // the panic's text, in its record
  std::string stderr_ends_with;      // the last words on standard error
};

void expect_failed_start(const FailedStart& c) {
  SCOPED_TRACE(c.name);
  const LauncherHome home;
  LauncherProcess launcher =
      spawn_launcher(home.env_with(c.removed, c.extra), home.dir / "stderr.txt");
  ASSERT_GT(launcher.pid, 0);
  const std::optional<int> code = launcher.wait_exit(120s);
  const std::string err = read_all(launcher.stderr_path);
  EXPECT_EQ(code, 101) << err;
  EXPECT_NE(err.find(c.in_panic_log), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(c.stderr_ends_with)) << err;
  const std::string log = read_all(home.data_folder() / "logs" / "panic.log");
  EXPECT_TRUE(log.starts_with("=== panic at unix ")) << log;
  EXPECT_NE(log.find(" ===\npanicked at "), std::string::npos) << log;
  EXPECT_NE(log.find(c.in_panic_log), std::string::npos) << log;
}

// Without a display the shell cannot start: the launcher panics on the main thread.
TEST(LauncherStart, TheShellThatCannotStartIsAPanicWithExitCode101) {
  if (!fs::exists(QELVO_LAUNCHER_EXE)) GTEST_SKIP() << "the launcher program was not built";
  const std::string text = "failed to run Velmoran Corvane launcher: cannot open the display";
  expect_failed_start({"no display", {"DISPLAY", "WAYLAND_DISPLAY"}, {}, text, text + "\n"});
}

#ifdef QELVO_TEST_HOOKS
// The configuration thread that cannot be made, and the one whose build fails (its panic is that
// thread's, followed by the start-up's own line).
TEST(LauncherStart, AFailedConfigurationThreadEndsTheStartWithExitCode101) {
  if (!fs::exists(QELVO_LAUNCHER_EXE)) GTEST_SKIP() << "the launcher program was not built";
  const FailedStart cases[] = {
      {"thread not made",
       {},
       {"QELVO_LAUNCHER_CONFIGURATION_FAULT=create"},
       "unable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)",
       "unable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)\n"},
      {"build failed",
       {},
       {"QELVO_LAUNCHER_CONFIGURATION_FAULT=throw"},
       "the configuration's build failed (test fault)",
       "the configuration's build failed (test fault)\n"
       "the generated application configuration panicked during creation\n"},
  };
  for (const FailedStart& c : cases) expect_failed_start(c);
}
#endif

}  // namespace
