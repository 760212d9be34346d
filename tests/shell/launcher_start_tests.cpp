// The launcher program's start-ups that fail, from the install layout: each ends with exit code
// 101 after recording its panic in logs/panic.log and reporting it on standard error (where it
// has one).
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
using qelvo::testing::LaunchOptions;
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

// Started without standard error (a terminal's "2>&-"), or without any standard descriptor, the
// launcher still writes what it reports on standard error nowhere else: the files it opens while
// it starts (its lock files in the data folder and beside its program) take none of the missing
// numbers, so they stay empty. The program runs from a folder of the test's own, where its update
// lock lies. The start ends as without a display, with the panic in logs/panic.log.
TEST(LauncherStart, AStartWithoutStandardDescriptorsWritesItsReportsIntoNoFile) {
  if (!fs::exists(QELVO_LAUNCHER_EXE)) GTEST_SKIP() << "the launcher program was not built";
  const std::string text = "failed to run Velmoran Corvane launcher: cannot open the display";
  const std::vector<int> closed_sets[] = {{2}, {1, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : closed_sets) {
    std::string names;
    for (int fd : closed) names += " " + std::to_string(fd);
    SCOPED_TRACE("started without descriptors" + names);
    const LauncherHome home;
    const fs::path install = home.dir / "install";
    fs::create_directories(install);
    const fs::path program = install / fs::path(QELVO_LAUNCHER_EXE).filename();
    fs::copy_file(QELVO_LAUNCHER_EXE, program);
    LauncherProcess launcher =
        spawn_launcher(home.env_with({"DISPLAY", "WAYLAND_DISPLAY"}, {}), home.dir / "stderr.txt",
                       LaunchOptions{program, closed});
    ASSERT_GT(launcher.pid, 0);
    EXPECT_EQ(launcher.wait_exit(120s), 101);
    EXPECT_EQ(read_all(launcher.stderr_path), "");
    const std::string log = read_all(home.data_folder() / "logs" / "panic.log");
    EXPECT_TRUE(log.starts_with("=== panic at unix ")) << log;
    EXPECT_NE(log.find(text), std::string::npos) << log;
    for (const fs::path& lock :
         {home.data_folder() / "instance.lock", install / ".qelvo-launcher-update.lock"}) {
      EXPECT_TRUE(fs::is_regular_file(lock)) << lock;
      EXPECT_EQ(read_all(lock), "") << lock;
    }
  }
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
