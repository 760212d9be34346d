// The whole self-update with real programs: the release builder makes the signed update (its ZIP
// by the zip tool, its signature by the minisign tool) and the local service serves it in release
// mode; the probe (the launcher's self-update steps in a process of its own) checks, downloads,
// hands over and exits 0; the real updater of the install layout replaces both programs and starts
// the stand-in launcher; the next start cleans up silently. A killed updater is settled at the
// next start in both directions, and a failed update's error report is shown once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "launcher-core/selfupdate/startup.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "support.hpp"

extern char** environ;

namespace qelvo::selfupdate {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with this process's environment plus `extra`, standard input from /dev/null and
// its output captured in files (not pipes: the updater the probe starts inherits them and outlives
// it); at most 60 s.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& scratch,
                       const std::map<std::string, std::string>& extra = {}) {
  const std::string out_path = scratch + "/run-stdout.txt";
  const std::string err_path = scratch + "/run-stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (extra.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : extra) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  if (rc != 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " did not end within 60 s";
      return run;
    }
    std::this_thread::sleep_for(5ms);
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

// A process id that no longer exists.
std::string gone_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return std::to_string(child);
}

class SelfUpdateLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string stand_in = read_file(QELVO_STAND_IN_LAUNCHER_EXE);
    const std::string updater_program = read_file(QELVO_INSTALLED_UPDATER);
    ASSERT_FALSE(updater_program.empty()) << QELVO_INSTALLED_UPDATER;
    old_launcher_ = stand_in + "\nold launcher\n";
    new_launcher_ = stand_in + "\nnew launcher\n";
    old_updater_ = updater_program;
    new_updater_ = updater_program + "\nnew updater\n";
    install_dir_ = root_ / "install";
    data_dir_ = root_ / "data";
    record_ = root_ / "launcher-starts.txt";
    lay_out_install(install_dir_);
    serve_update(false);
    ::setenv("QELVO_STAND_IN_RECORD", record_.c_str(), 1);
#ifdef QELVO_TEST_HOOKS
    ::unsetenv("QELVO_UPDATER_CRASH_AT");
#endif
  }
  void TearDown() override { ::unsetenv("QELVO_STAND_IN_RECORD"); }

  void lay_out_install(const std::string& dir) {
    write_file(dir + "/qelvo-launcher.exe", old_launcher_, 0755);
    write_file(dir + "/qelvo-launcher-updater.exe", old_updater_, 0755);
  }

  // Version 0.3.21 of both programs made by the release builder (with an archive entry outside the
  // program folder when asked), served by the service's release mode. Each is made once per test
  // program: the builder zips and compresses both programs, which takes seconds.
  void serve_update(bool with_outside_entry) {
    static TempDir made;
    static std::map<bool, std::string> dirs;
    if (dirs.count(with_outside_entry) == 0) {
      write_file(made / "new-launcher.exe", new_launcher_, 0755);
      write_file(made / "new-updater.exe", new_updater_, 0755);
      write_file(made / "outside.txt", "not part of the launcher");
      std::vector<std::string> extra;
      if (with_outside_entry) extra.push_back("outside.txt=" + made / "outside.txt");
      dirs[with_outside_entry] =
          build_launcher_update(made / (with_outside_entry ? "refused-update" : "update"), "0.3.21",
                                21, made / "new-launcher.exe", made / "new-updater.exe", extra);
    }
    const std::string& dir = dirs[with_outside_entry];
    archive_path_ = dir + "/qelvo-launcher-windows-i686.zip";
    archive_ = read_file(archive_path_);
    service_.service.serve_release(test_service::ReleaseSite{{}, dir});
  }

  ProgramRun probe_update() {
    return run_program(
        {QELVO_SELFUPDATE_PROBE, "update", "--install-dir", install_dir_, "--data-dir", data_dir_,
         "--current-version", "0.3.20", "--api-base", service_.service.base_url(), "--ca-file",
         service_.service.ca_file(), "--key-file", update_keys().public_path, "--launcher",
         install_dir_ + "/qelvo-launcher.exe", "--updater",
         install_dir_ + "/qelvo-launcher-updater.exe"},
        root_.path());
  }

  ProgramRun probe_startup() {
    return run_program({QELVO_SELFUPDATE_PROBE, "startup", "--install-dir", install_dir_,
                        "--data-dir", data_dir_, "--current-version", "0.3.20", "--with-key"},
                       root_.path());
  }

  // The launcher's next start, in this process (it waits while an updater holds the lock).
  Result<LauncherUpdateStartup, updater::UpdaterError> next_start() {
    return run_launcher_update_startup(install_dir_, data_dir_, "0.3.20", true);
  }

  // Runs the real updater in update mode on the install with the archive, the launcher gone.
  ProgramRun run_updater(const std::string& install,
                         const std::map<std::string, std::string>& env) {
    return run_program(
        {QELVO_INSTALLED_UPDATER, "--archive", archive_path_, "--sha256", sha256_hex_of(archive_),
         "--install-dir", install, "--launcher", install + "/qelvo-launcher.exe", "--error-file",
         updater_error_file(data_dir_), "--parent-pid", gone_pid()},
        root_.path(), env);
  }

#ifdef QELVO_TEST_HOOKS
  // Crashes the updater just after it replaced the launcher (journal replacing, half the files
  // new); answers whether that point was found and passed. Test builds only: the updater's crash
  // points exist only there.
  bool crash_mid_replacement() {
    const std::string scratch = root_ / "scratch-install";
    lay_out_install(scratch);
    const std::string log = root_ / "crash-points.txt";
    run_updater(scratch, {{ "QELVO_UPDATER_CRASH_LOG", log }});
    wait_for_stand_in(record_);
    ::unlink(record_.c_str());
    int index = 0;
    const std::string text = read_file(log);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.substr(line.find(' ') + 1) == "replace:after:qelvo-launcher.exe") {
        index = std::stoi(line.substr(0, line.find(' ')));
        break;
      }
    }
    if (index == 0) return false;
    ProgramRun crashed = run_updater(install_dir_,
                                     {{ "QELVO_UPDATER_CRASH_AT",
                                        std::to_string(index) }});
    return crashed.exit_code == 86;
  }
#endif

  // A start hands over to a recovery updater and ends; the updater settles the journal and starts
  // the launcher; the start after that shows `notice` with the install holding both programs.
  void expect_settled_by_recovery_updater(std::string_view notice, const std::string& launcher,
                                          const std::string& updater_program) {
    ProgramRun probe = probe_startup();
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(probe.out, "recovery-updater-started\n");
    ASSERT_EQ(wait_for_stand_in(record_), 1u);

    auto started = next_start();
    ASSERT_TRUE(started.ok()) << started.error().text();
    EXPECT_EQ(started->initial_state,
              LauncherUpdateState::recovered("0.3.20", std::string(notice)));
    EXPECT_EQ(file("qelvo-launcher.exe"), launcher);
    EXPECT_EQ(file("qelvo-launcher-updater.exe"), updater_program);
    EXPECT_FALSE(exists_no_follow(state_dir()));
  }

  std::string file(const std::string& name) const { return read_file(install_dir_ + "/" + name); }
  std::string state_dir() const { return install_dir_ + "/.qelvo-launcher-update"; }

  Service service_;
  TempDir root_;
  std::string install_dir_, data_dir_, record_, archive_path_, archive_;
  std::string old_launcher_, new_launcher_, old_updater_, new_updater_;
};

TEST_F(SelfUpdateLoop, UpdateReplacesBothProgramsAndTheNextStartIsSilent) {
  ProgramRun probe = probe_update();
  ASSERT_EQ(probe.exit_code, 0) << probe.out << probe.err;
  EXPECT_NE(probe.out.find("changed {\"kind\":\"checking\""), std::string::npos) << probe.out;
  const std::size_t available = probe.out.find("changed {\"kind\":\"available\"");
  const std::size_t downloading = probe.out.find("changed {\"kind\":\"downloading\"");
  const std::size_t restarting = probe.out.find(
      "changed {\"kind\":\"restarting\",\"currentVersion\":\"0.3.20\",\"version\":\"0.3.21\"}");
  ASSERT_NE(restarting, std::string::npos) << probe.out;
  EXPECT_LT(available, downloading);
  EXPECT_LT(downloading, restarting);

  // The updater waits for the probe to end, replaces both programs and starts the new launcher.
  ASSERT_EQ(wait_for_stand_in(record_), 1u);
  auto started = next_start();
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_FALSE(started->recovery_updater_started);
  EXPECT_EQ(started->notice, std::nullopt);
  EXPECT_EQ(started->initial_state, LauncherUpdateState::idle("0.3.20"));
  EXPECT_EQ(file("qelvo-launcher.exe"), new_launcher_);
  EXPECT_EQ(file("qelvo-launcher-updater.exe"), new_updater_);
  EXPECT_FALSE(exists_no_follow(state_dir()));
  EXPECT_FALSE(exists_no_follow(updater_error_file(data_dir_)));
  // The archive and the per-run updater copy are gone.
  EXPECT_EQ(run_quietly("ls -A " + shell_quote(update_work_dir(data_dir_)) + " | grep -q ."), 1);
}

TEST_F(SelfUpdateLoop, KilledUpdaterIsFinishedForwardAtTheNextStart) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "crash points are compiled only into test builds";
#else
  ASSERT_TRUE(crash_mid_replacement());
  EXPECT_EQ(file("qelvo-launcher.exe"), new_launcher_);
  EXPECT_EQ(file("qelvo-launcher-updater.exe"), old_updater_);
  expect_settled_by_recovery_updater(kCompletedNewNotice, new_launcher_, new_updater_);
#endif
}

TEST_F(SelfUpdateLoop, KilledUpdaterWithADamagedStageIsRolledBackAtTheNextStart) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "crash points are compiled only into test builds";
#else
  ASSERT_TRUE(crash_mid_replacement());
  write_file(state_dir() + "/stage/qelvo-launcher-updater.exe", "damaged", 0755);
  expect_settled_by_recovery_updater(kRestoredOldNotice, old_launcher_, old_updater_);
#endif
}

TEST_F(SelfUpdateLoop, FailedUpdateShowsTheUpdatersReportOnce) {
  serve_update(true);
  ProgramRun probe = probe_update();
  ASSERT_EQ(probe.exit_code, 0) << probe.out << probe.err;
  ASSERT_EQ(wait_for_stand_in(record_), 1u);
  // The updater has written its report before it started the launcher.
  const std::string report = read_file(updater_error_file(data_dir_));
  ASSERT_FALSE(report.empty());

  auto first = next_start();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->initial_state.kind, LauncherUpdateKind::Failed);
  EXPECT_EQ(first->initial_state.message, report.substr(0, report.size() - 1));
  EXPECT_EQ(first->initial_state.message.rfind("the archive has an invalid entry", 0), 0u)
      << first->initial_state.message;
  EXPECT_TRUE(first->initial_state.show_banner);
  EXPECT_FALSE(first->initial_state.can_retry_install);
  EXPECT_EQ(first->notice, std::string(kRestoredOldNotice));
  EXPECT_EQ(file("qelvo-launcher.exe"), old_launcher_);
  first->lock.release();

  auto second = next_start();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->initial_state, LauncherUpdateState::idle("0.3.20"));
}

}  // namespace
}  // namespace qelvo::selfupdate
