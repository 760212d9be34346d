// The updater program as a process: temporary install folders, archives made by the real zip tool,
// and the stand-in launcher (which records its working directory, arguments and descriptors) in
// place of qelvo-launcher.exe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "exfat_volume.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "launcher-updater/lib/test_hooks.hpp"
#include "launcher-updater/tests/support.hpp"
#include "launcher-updater/tests/zip_craft.hpp"

extern char** environ;

namespace qelvo::updater {
namespace {

using namespace std::chrono_literals;
using testing::CraftedEntry;
using testing::exists_no_follow;
using testing::is_executable;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::zip_tool;

const std::string kRoot = "qelvo-launcher-windows-i686/";

struct RunResult {
  int exit_code = -1;
  std::string stderr_text;
};

// Runs the updater with the given arguments and extra environment entries; its standard error is
// captured. `leaked_fd`, when set, is left inheritable so the updater receives it. With
// `broken_stderr` its standard error is a pipe whose reader has already gone.
RunResult run_updater(const std::vector<std::string>& args, const std::string& scratch_dir,
                      const std::map<std::string, std::string>& env = {}, int leaked_fd = -1,
                      bool broken_stderr = false) {
  const std::string err_path = scratch_dir + "/updater-stderr.txt";
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (broken_stderr) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);
    ::close(err_fd);
    err_fd = pipe_fds[1];
  }
  // The updater starts with the default signal dispositions, whatever this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (leaked_fd < 0) posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (env.count(key) == 0 && key.rfind("QELVO_", 0) != 0) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {QELVO_UPDATER_EXE};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, QELVO_UPDATER_EXE, &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err_fd);
  RunResult result;
  if (rc != 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the updater did not end within 60 s";
      return result;
    }
    std::this_thread::sleep_for(2ms);
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.stderr_text = read_file(err_path);
  return result;
}

// A process id that no longer exists.
std::string gone_pid() {
  static const std::string pid = [] {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return std::to_string(child);
  }();
  return pid;
}

struct LauncherRecord {
  std::string cwd;
  std::vector<std::string> args;
  std::set<int> fds;
};

std::vector<LauncherRecord> parse_records(const std::string& text) {
  std::vector<LauncherRecord> out;
  std::size_t pos = 0;
  LauncherRecord current;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line == "start")
      current = {};
    else if (line.rfind("cwd ", 0) == 0)
      current.cwd = line.substr(4);
    else if (line.rfind("arg ", 0) == 0)
      current.args.push_back(line.substr(4));
    else if (line.rfind("fd ", 0) == 0)
      current.fds.insert(std::stoi(line.substr(3)));
    else if (line == "end")
      out.push_back(current);
  }
  return out;
}

// Waits (bounded) until the stand-in launcher has written `count` records.
std::vector<LauncherRecord> wait_for_launcher_records(const std::string& path, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    auto records = parse_records(read_file(path));
    if (records.size() >= count || std::chrono::steady_clock::now() > deadline) return records;
    std::this_thread::sleep_for(5ms);
  }
}

// One install folder (reached through a link, so the canonical form differs), the launcher's work
// folder with the update archive and the error file, and the old and new program files.
class Install {
 public:
  // Without an old updater, the update brings the updater file into the install for the first time.
  explicit Install(bool with_old_updater = true) : with_old_updater_(with_old_updater) {
    install_ = root_ / "install";
    link_ = root_ / "install-link";
    work_ = root_ / "work";
    ::mkdir(install_.c_str(), 0755);
    ::mkdir(work_.c_str(), 0755);
    ::symlink(install_.c_str(), link_.c_str());
    const std::string stand_in = read_file(QELVO_STAND_IN_LAUNCHER_EXE);
    old_launcher_ = stand_in + "\nold launcher\n";
    new_launcher_ = stand_in + "\nnew launcher\n";
    write_file(install_ + "/qelvo-launcher.exe", old_launcher_, 0755);
    if (with_old_updater_) write_file(install_ + "/qelvo-launcher-updater.exe", old_updater_, 0755);
    const std::string src = root_ / "src";
    write_file(src + "/" + kRoot + "qelvo-launcher.exe", new_launcher_, 0755);
    write_file(src + "/" + kRoot + "qelvo-launcher-updater.exe", new_updater_, 0755);
    write_file(src + "/" + kRoot + "readme.txt", "extra", 0644);
    write_file(src + "/outside.txt", "outside", 0644);
    ::symlink("/etc/passwd", (src + "/" + kRoot + "link").c_str());
    EXPECT_TRUE(make_archive({kRoot}));
  }

  // The update archive from the source tree, made by the zip tool with these paths.
  bool make_archive(const std::vector<std::string>& paths, const std::string& options = "") {
    ::unlink(archive().c_str());
    std::vector<std::string> chosen = paths;
    if (paths.size() == 1 && paths[0] == kRoot) {
      chosen = {kRoot, kRoot + "qelvo-launcher.exe", kRoot + "qelvo-launcher-updater.exe"};
    }
    return zip_tool(archive(), root_ / "src", chosen, options);
  }

  std::vector<std::string> update_args() const {
    return {"--archive",     archive(),    "--sha256",     sha256::hex_of(read_file(archive())).value(),
            "--install-dir", link_,        "--launcher",   link_ + "/qelvo-launcher.exe",
            "--error-file",  error_file(), "--parent-pid", gone_pid()};
  }
  std::vector<std::string> recover_args() const {
    return {"--recover",
            "--install-dir",
            link_,
            "--launcher",
            link_ + "/qelvo-launcher.exe",
            "--error-file",
            error_file(),
            "--parent-pid",
            gone_pid()};
  }
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                int leaked_fd = -1, bool broken_stderr = false) const {
    env["QELVO_STAND_IN_RECORD"] = record();
    return run_updater(args, work_, env, leaked_fd, broken_stderr);
  }

  // Moves the install folder's files to `folder` (a new folder) and points the link there.
  void move_install_to(const std::string& folder) {
    namespace fs = std::filesystem;
    fs::create_directory(folder);
    for (const fs::directory_entry& entry : fs::directory_iterator(install_)) {
      fs::copy_file(entry.path(), fs::path(folder) / entry.path().filename());
    }
    fs::remove_all(install_);
    fs::remove(link_);
    install_ = folder;
    ::symlink(install_.c_str(), link_.c_str());
  }

  // Takes over the install folder of another fixture as it is (state folder included).
  void copy_install_from(const Install& other) {
    namespace fs = std::filesystem;
    fs::remove_all(install_);
    fs::copy(other.install_, install_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  std::string archive() const { return work_ + "/qelvo-launcher-windows-i686.zip"; }
  std::string error_file() const { return work_ + "/last-error.txt"; }
  std::string record() const { return work_ + "/launcher-record.txt"; }
  const std::string& install() const { return install_; }
  const std::string& work() const { return work_; }
  std::string file(std::string_view name) const { return install_ + "/" + std::string(name); }
  std::string src(std::string_view name) const { return root_ / "src" + "/" + std::string(name); }

  bool holds_old() const {
    const bool updater_old = with_old_updater_
                                 ? read_file(file("qelvo-launcher-updater.exe")) == old_updater_
                                 : !exists_no_follow(file("qelvo-launcher-updater.exe"));
    return read_file(file("qelvo-launcher.exe")) == old_launcher_ && updater_old;
  }
  bool holds_new() const {
    return read_file(file("qelvo-launcher.exe")) == new_launcher_ &&
           read_file(file("qelvo-launcher-updater.exe")) == new_updater_;
  }
  std::optional<Journal> journal() const {
    auto loaded = load_journal(install_, kUpdateLayout);
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    return loaded.ok() ? *loaded : std::nullopt;
  }

 private:
  bool with_old_updater_ = true;
  TempDir root_;
  std::string install_, link_, work_;
  std::string old_launcher_, new_launcher_;
  std::string old_updater_ = "#!/bin/false old updater\n";
  std::string new_updater_ = "#!/bin/false new updater\n";
};

// A settled failure of update mode: its line on standard error, the same text in the error file,
// the install as it was and the launcher started again; with `rolled_back`, the journal ends
// rolledBack with the notice restoredOld.
void expect_settled_failure(const Install& install, const RunResult& run, const std::string& text,
                            bool rolled_back) {
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text, "Qelvo launcher updater: " + text + "\n");
  EXPECT_EQ(read_file(install.error_file()), text + "\n");
  EXPECT_TRUE(install.holds_old());
  if (rolled_back) {
    auto journal = install.journal();
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(journal->phase, UpdatePhase::RolledBack);
    EXPECT_EQ(journal->notice, RecoveryNotice::RestoredOld);
  }
  EXPECT_EQ(wait_for_launcher_records(install.record(), 1).size(), 1u);
}

#ifdef QELVO_TEST_HOOKS
// Runs update mode held at the hold point `label` (test builds): once the updater has reached it,
// `while_held` runs, then the updater goes on. `reached` says whether the hold point was reached
// (an updater that ends first never reaches it).
RunResult run_held(const Install& install, const std::vector<std::string>& args,
                   const std::string& label, const std::function<void()>& while_held,
                   bool& reached) {
  const std::string go = install.work() + "/go-" + label;
  const std::string at = install.work() + "/reached-" + label;
  reached = false;
  std::atomic<bool> ended{false};
  std::thread helper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!exists_no_follow(at) && !ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    reached = exists_no_follow(at);
    if (reached) while_held();
    write_file(go, "", 0644);
  });
  RunResult run = install.run(args, {{"QELVO_UPDATER_HOLD_AT", label},
                                     {"QELVO_UPDATER_HOLD_UNTIL", go},
                                     {"QELVO_UPDATER_HOLD_REACHED", at}});
  ended = true;
  helper.join();
  return run;
}
#endif

TEST(UpdaterProcess, AGoodArchiveReplacesBothFilesAndRestartsTheLauncher) {
  Install install;
  // A descriptor the updater inherits must not reach the launcher it starts.
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaked, 3);
  RunResult run = install.run(install.update_args(), {}, leaked);
  ::close(leaked);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_TRUE(install.holds_new());
  EXPECT_TRUE(is_executable(install.file("qelvo-launcher.exe")));
  EXPECT_TRUE(is_executable(install.file("qelvo-launcher-updater.exe")));
  EXPECT_FALSE(exists_no_follow(install.file(".qelvo-launcher-update.tmp")));
  EXPECT_TRUE(exists_no_follow(install.file(".qelvo-launcher-update.lock")));
  EXPECT_FALSE(exists_no_follow(install.error_file()));

  auto journal = install.journal();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->phase, UpdatePhase::Restarted);
  EXPECT_FALSE(journal->notice.has_value());
  EXPECT_EQ(journal->files[0].new_side->sha256,
            sha256::hex_of(read_file(install.file("qelvo-launcher.exe"))).value());

  auto records = wait_for_launcher_records(install.record(), 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cwd, install.install());
  EXPECT_TRUE(records[0].args.empty());
  EXPECT_EQ(records[0].fds, (std::set<int>{0, 1, 2}));
}

// Whether descriptor `fd` of process `holder` is a process descriptor (pidfd) of `pid`.
bool is_pidfd_of(const std::string& holder, int fd, pid_t pid) {
  std::error_code ec;
  const std::string proc = "/proc/" + holder;
  if (std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd), ec) != "anon_inode:[pidfd]")
    return false;
  const std::string info = read_file(proc + "/fdinfo/" + std::to_string(fd));
  return info.find("Pid:\t" + std::to_string(pid) + "\n") != std::string::npos;
}

// Whether the main thread of process `holder` is blocked in poll or ppoll on one descriptor, and
// that descriptor is a pidfd of `pid` watched for its end: it can go on only once `pid` has ended.
bool blocked_waiting_for(const std::string& holder, pid_t pid) {
  // "<number> <arg0> <arg1> ..." while blocked in a system call ("running" otherwise).
  std::istringstream call(read_file("/proc/" + holder + "/syscall"));
  long number = -1;
  std::string fds_text, count_text;
  if (!(call >> number >> fds_text >> count_text)) return false;
  bool poll_call = number == SYS_ppoll;
#ifdef SYS_poll
  poll_call |= number == SYS_poll;
#endif
  if (!poll_call) return false;
  if (std::strtoul(count_text.c_str(), nullptr, 16) != 1) return false;
  struct pollfd watched {};
  const int mem = ::open(("/proc/" + holder + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  const auto at = static_cast<off_t>(std::strtoull(fds_text.c_str(), nullptr, 16));
  const bool read = ::pread(mem, &watched, sizeof watched, at) == sizeof watched;
  ::close(mem);
  return read && (watched.events & POLLIN) != 0 && is_pidfd_of(holder, watched.fd, pid);
}

// Why this machine refuses the test a debugger's view of its own child processes (their current
// system call and memory, as blocked_waiting_for reads them) into `refusal`; left empty when it
// grants it. A child that waits on a pipe is looked at, then let go. A pipe or a child that cannot
// be had fails the test.
void refusal_to_inspect_children(std::string& refusal) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0) << "pipe2: " << std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    FAIL() << "fork: " << std::strerror(error);
  }
  if (child == 0) {
    ::close(pipe_fds[1]);
    char byte;
    (void)!::read(pipe_fds[0], &byte, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  for (const char* view : {"syscall", "mem"}) {
    const std::string path = "/proc/" + std::to_string(child) + "/" + view;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    const bool read = fd >= 0 && (std::string_view(view) != "syscall" || ::read(fd, &byte, 1) > 0);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!read && (error == EPERM || error == EACCES)) {
      refusal = path + ": " + std::strerror(error);
      break;
    }
  }
  ::close(pipe_fds[1]);
  ::waitpid(child, nullptr, 0);
}

// The process (as its /proc name) that is blocked waiting for `pid` to end, if any.
std::optional<std::string> process_blocked_waiting_for(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::directory_iterator end;
  for (fs::directory_iterator p("/proc", ec); !ec && p != end; p.increment(ec)) {
    const std::string name = p->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (blocked_waiting_for(name, pid)) return name;
  }
  return std::nullopt;
}

// Every entry of a folder by name, with its inode and (for a file) its content's SHA-256.
using FolderView = std::map<std::string, std::pair<ino_t, std::string>>;
FolderView folder_view(const std::string& folder) {
  namespace fs = std::filesystem;
  FolderView view;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    view[entry.path().filename().string()] = {
        st.st_ino,
        S_ISREG(st.st_mode) ? sha256::hex_of(read_file(entry.path().string())).value() : ""};
  }
  return view;
}

// The updater touches nothing of the install while the launcher lives. The launcher ends only after
// the updater has been seen blocked on the launcher's process descriptor; at that moment (the
// launcher still running, the updater still blocked afterwards) the install folder holds the same
// entries, the same files with the same contents, and neither the update lock nor the state folder
// of a journal. Once the launcher has ended, the update is installed. An updater that went on
// without waiting is never seen blocked so, and one that changed the install first is caught by the
// folder's view. The updater is seen through the views of a debugger (ptrace access): where the
// machine refuses them (a Yama ptrace scope of 2 or 3 without the right, a container without it),
// the test is skipped with the refusal.
TEST(UpdaterProcess, WaitsForTheLauncherProcessToEnd) {
  std::string refusal;
  ASSERT_NO_FATAL_FAILURE(refusal_to_inspect_children(refusal));
  if (!refusal.empty()) {
    GTEST_SKIP() << "this machine refuses a debugger's view of the test's own child processes ("
                 << refusal << "), through which the updater is seen waiting";
  }
  Install install;
  const FolderView before = folder_view(install.install());
  const std::string may_end = install.work() + "/launcher-may-end";
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0) << "fork: " << std::strerror(errno);
  if (launcher == 0) {
    // At most 60 s, looking every 10 ms.
    for (int i = 0; i < 6000 && ::access(may_end.c_str(), F_OK) != 0; ++i) {
      struct timespec tick = {0, 10000000L};
      ::nanosleep(&tick, nullptr);
    }
    ::_exit(0);
  }
  std::atomic<bool> updater_ended{false};
  bool seen_waiting = false;
  bool still_waiting = false;
  FolderView while_waiting;
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!updater_ended && std::chrono::steady_clock::now() < deadline) {
      if (auto waiter = process_blocked_waiting_for(launcher)) {
        seen_waiting = true;
        while_waiting = folder_view(install.install());
        still_waiting = blocked_waiting_for(*waiter, launcher);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    write_file(may_end, "", 0644);
  });
  auto args = install.update_args();
  args.back() = std::to_string(launcher);
  RunResult run = install.run(args);
  updater_ended = true;
  watcher.join();
  ::waitpid(launcher, nullptr, 0);
  ASSERT_TRUE(seen_waiting) << "the updater was never seen waiting for the launcher";
  EXPECT_TRUE(still_waiting) << "the updater went on while the launcher was running";
  EXPECT_EQ(while_waiting, before) << "the install changed while the launcher was running";
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_TRUE(install.holds_new());
  auto journal = install.journal();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->phase, UpdatePhase::Restarted);
  auto records = wait_for_launcher_records(install.record(), 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cwd, install.install());
}

TEST(UpdaterProcess, ADigestMismatchReportsRestartsAndLeavesTheInstall) {
  Install install;
  auto args = install.update_args();
  args[3] = std::string(64, '0');
  RunResult run = install.run(args);
  const std::string text = "the archive SHA-256 does not match the signed manifest";
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text, "Qelvo launcher updater: " + text + "\n");
  EXPECT_EQ(read_file(install.error_file()), text + "\n");
  EXPECT_TRUE(install.holds_old());
  EXPECT_FALSE(exists_no_follow(install.file(".qelvo-launcher-update")));
  auto records = wait_for_launcher_records(install.record(), 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cwd, install.install());
  EXPECT_EQ(records[0].fds, (std::set<int>{0, 1, 2}));
}

TEST(UpdaterProcess, UpperCaseDigestIsAcceptedAndAMalformedOneSettles) {
  Install install;
  auto args = install.update_args();
  for (char& c : args[3]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(install.run(args).exit_code, 0);
  EXPECT_TRUE(install.holds_new());

  Install other;
  auto bad = other.update_args();
  bad[3].pop_back();
  RunResult run = other.run(bad);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text,
            "Qelvo launcher updater: the SHA-256 value must contain 64 hexadecimal characters\n");
  EXPECT_EQ(read_file(other.error_file()),
            "the SHA-256 value must contain 64 hexadecimal characters\n");
  EXPECT_TRUE(other.holds_old());
}

TEST(UpdaterProcess, BadCommandLinesExitTwoWithTheirText) {
  Install install;
  auto base = install.update_args();
  auto with = [&](std::size_t index, std::string value) {
    auto a = base;
    a[index] = std::move(value);
    return a;
  };
  auto without = [&](std::size_t index) {
    auto a = base;
    a.erase(a.begin() + static_cast<long>(index), a.begin() + static_cast<long>(index) + 2);
    return a;
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "missing value for --archive"},
      {without(6), "missing value for --launcher"},
      {{"--archive"}, "missing value for --archive"},
      {with(0, "--archiv"), "unknown argument: --archiv"},
      {with(4, "--Install-Dir"), "unknown argument: --Install-Dir"},
      {{"--archive", "a", "--recover"}, "unknown argument: --recover"},
      {with(11, "0"), "the parent process ID must be a positive 32-bit integer"},
      {with(11, "-1"), "the parent process ID must be a positive 32-bit integer"},
      {with(11, "4294967296"), "the parent process ID must be a positive 32-bit integer"},
  };
  for (const auto& [args, text] : cases) {
    RunResult run = install.run(args);
    EXPECT_EQ(run.exit_code, 2) << text;
    EXPECT_EQ(run.stderr_text, "Qelvo launcher updater: " + text + "\n");
  }
  EXPECT_FALSE(exists_no_follow(install.error_file()));
  EXPECT_FALSE(exists_no_follow(install.record()));
  EXPECT_FALSE(exists_no_follow(install.file(".qelvo-launcher-update.lock")));
  EXPECT_TRUE(install.holds_old());
}

TEST(UpdaterProcess, HostileArchivesAreRefusedAndTheInstallIsKept) {
  struct Case {
    std::vector<std::string> paths;
    std::string options;
    std::vector<CraftedEntry> crafted;  // used instead of zip when set
    std::string text;
  };
  const std::string l = kRoot + "qelvo-launcher.exe";
  const std::string u = kRoot + "qelvo-launcher-updater.exe";
  const Case cases[] = {
      {{kRoot + "../outside.txt", l, u},
       "",
       {},
       "the archive has an invalid entry: " + kRoot + "../outside.txt"},
      {{},
       "",
       {{"/etc/qelvo-launcher.exe", "x"}, {l, "l"}, {u, "u"}},
       "the archive has an invalid entry: /etc/qelvo-launcher.exe"},
      {{l, u, kRoot + "link"}, "-y", {}, "the archive has an invalid entry: " + kRoot + "link"},
      {{l}, "", {}, "the archive does not contain qelvo-launcher-updater.exe"},
      {{l, u, kRoot + "readme.txt"},
       "",
       {},
       "the archive has an invalid entry: " + kRoot + "readme.txt"},
      {{l, u},
       "-Z bzip2",
       {},
       "cannot read the ZIP update archive: unsupported Zip archive: Compression method not "
       "supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Install install;
    if (c.crafted.empty()) {
      ASSERT_TRUE(install.make_archive(c.paths, c.options));
    } else {
      ASSERT_TRUE(testing::craft_zip(install.archive(), c.crafted));
    }
    RunResult run = install.run(install.update_args());
    expect_settled_failure(install, run, c.text, true);
    EXPECT_FALSE(exists_no_follow(install.work() + "/outside.txt"));
  }
}

TEST(UpdaterProcess, AnOversizeEntryIsRefused) {
  Install install;
  ASSERT_TRUE(
      install.make_archive({kRoot + "qelvo-launcher.exe", kRoot + "qelvo-launcher-updater.exe"}));
  testing::shrink_zip_declared_size(install.archive(), kRoot + "qelvo-launcher.exe");
  RunResult run = install.run(install.update_args());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text.rfind("Qelvo launcher updater: cannot read the update archive: ", 0),
            0u)
      << run.stderr_text;
  EXPECT_TRUE(install.holds_old());
}

TEST(UpdaterProcess, ALauncherPathOutsideTheInstallIsRefused) {
  Install install;
  write_file(install.work() + "/qelvo-launcher.exe", "another copy", 0755);
  auto args = install.update_args();
  args[7] = install.work() + "/qelvo-launcher.exe";
  RunResult run = install.run(args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text,
            "Qelvo launcher updater: the launcher path must name qelvo-launcher.exe in the install "
            "directory\n");
  EXPECT_TRUE(install.holds_old());
}

// On a drive formatted for Windows the launcher may run under another spelling of its file name,
// and that is the spelling it passes. The folder, which keeps each name as it was written, still
// lists the launcher's file under its own name afterwards: the update writes that name, never the
// spelling it was given.
TEST(UpdaterProcess, ALauncherPathInOtherLetterCaseOnAnExfatDriveIsTheLauncher) {
  TempDir scratch;
  qelvo::testing::ExfatVolume volume(scratch.path(), 16u << 20);
  if (volume.refusal()) GTEST_SKIP() << "no exFAT volume: " << *volume.refusal();
  Install install;
  install.move_install_to(volume.root() / "install");
  auto args = install.update_args();
  args[7] = std::filesystem::path(args[7]).parent_path() / "Qelvo-Launcher.exe";
  RunResult run = install.run(args);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_TRUE(install.holds_new());
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(install.install())) {
    names.insert(entry.path().filename());
  }
  EXPECT_EQ(names.count("qelvo-launcher.exe"), 1u);
  EXPECT_EQ(names.count("Qelvo-Launcher.exe"), 0u);
  auto journal = install.journal();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->phase, UpdatePhase::Restarted);
  EXPECT_EQ(wait_for_launcher_records(install.record(), 1).size(), 1u);
}

TEST(UpdaterProcess, AMissingInstallDirectoryCannotBeSettled) {
  Install install;
  auto args = install.update_args();
  args[5] = install.work() + "/no-such-install";
  RunResult run = install.run(args);
  const std::string text = "cannot use the install directory: " + os_error(ENOENT).text;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text, "Qelvo launcher updater: " + text +
                                 "\nQelvo launcher updater recovery: " + text + "\n");
  EXPECT_FALSE(exists_no_follow(install.error_file()));
  EXPECT_FALSE(exists_no_follow(install.record()));
}

TEST(UpdaterProcess, AnErrorFileThatCannotBeWrittenStillRestarts) {
  Install install;
  auto args = install.update_args();
  args[3] = std::string(64, '1');
  args[9] = install.work() + "/missing-folder/last-error.txt";
  RunResult run = install.run(args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text,
            "Qelvo launcher updater: the archive SHA-256 does not match the signed manifest\n"
            "Qelvo launcher updater recovery: cannot write the launcher update error: " +
                os_error(ENOENT).text + "\n");
  EXPECT_EQ(wait_for_launcher_records(install.record(), 1).size(), 1u);
}

TEST(UpdaterProcess, AStandardErrorWithoutReaderDoesNotStopTheSettlement) {
  Install install;
  auto args = install.update_args();
  args[3] = std::string(64, '2');
  RunResult run = install.run(args, {}, -1, true);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(install.error_file()),
            "the archive SHA-256 does not match the signed manifest\n");
  EXPECT_EQ(wait_for_launcher_records(install.record(), 1).size(), 1u);
  EXPECT_TRUE(install.holds_old());
}

TEST(UpdaterProcess, AnAcknowledgementThatCannotBeWrittenIsOnlyAWarning) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "hold points are compiled only into test builds";
#else
  Install install;
  const std::string go = install.work() + "/go";
  // Once the new launcher has started, a directory takes the place of the journal's temporary
  // sibling, so the journal can no longer be replaced.
  std::thread saboteur([&] {
    wait_for_launcher_records(install.record(), 1);
    ::mkdir(install.file(".qelvo-launcher-update/transaction.next").c_str(), 0755);
    write_file(go, "", 0644);
  });
  RunResult run = install.run(install.update_args(), {{"QELVO_UPDATER_HOLD_AT", "acknowledgement"},
                                                      {"QELVO_UPDATER_HOLD_UNTIL", go}});
  saboteur.join();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stderr_text,
            "Qelvo launcher update acknowledgement: launcher update state access failed: "
            "expected a regular update file\n");
  EXPECT_TRUE(install.holds_new());
  EXPECT_FALSE(exists_no_follow(install.error_file()));
  auto journal = install.journal();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->phase, UpdatePhase::RestartPending);
  EXPECT_FALSE(journal->notice.has_value());
  EXPECT_EQ(wait_for_launcher_records(install.record(), 1).size(), 1u);
#endif
}

TEST(UpdaterProcess, AnOpenJournalRequiresRecoveryFirst) {
  Install install;
  ::mkdir(install.file(".qelvo-launcher-update").c_str(), 0755);
  Journal j = testing::make_journal(
      UpdatePhase::RestartPending, read_file(install.file("qelvo-launcher.exe")),
      read_file(install.file("qelvo-launcher-updater.exe")), "x", "y");
  ASSERT_TRUE(write_journal(install.install(), j).ok());
  RunResult run = install.run(install.update_args());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text,
            "Qelvo launcher updater: launcher update recovery is required before "
            "another update can start\n"
            "Qelvo launcher updater recovery: launcher update file changed: " +
                install.install() + "/.qelvo-launcher-update/backup\n");
  EXPECT_TRUE(install.holds_old());
}

TEST(UpdaterProcess, ALauncherThatCannotStartIsRolledBack) {
  Install install;
  // The new launcher in the archive is not a program the system can start.
  write_file(install.src(kRoot + "qelvo-launcher.exe"), "not an executable format\n", 0755);
  ASSERT_TRUE(install.make_archive({kRoot}));
  RunResult run = install.run(install.update_args());
  // The settlement starts the previous launcher again.
  expect_settled_failure(install, run, "cannot restart the launcher: " + os_error(ENOEXEC).text,
                         true);
}

TEST(UpdaterProcess, RecoverModeCommandLineAndMissingJournal) {
  Install install;
  auto args = install.recover_args();
  args.erase(args.begin() + 5, args.begin() + 7);
  RunResult run = install.run(args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text, "Qelvo launcher updater recovery: missing value for --error-file\n");

  auto with_archive = install.recover_args();
  with_archive.insert(with_archive.end(), {"--archive", "x"});
  run = install.run(with_archive);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text, "Qelvo launcher updater recovery: unknown argument: --archive\n");

  run = install.run(install.recover_args());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text,
            "Qelvo launcher updater recovery: launcher update recovery is "
            "required before another update can start\n");
  EXPECT_FALSE(exists_no_follow(install.record()));
  EXPECT_FALSE(exists_no_follow(install.error_file()));
}

// An update interrupted while replacing: stage and backup complete, the launcher file already new,
// the updater file still old, the journal in phase replacing.
void lay_out_interrupted_replacement(const Install& install) {
  const std::string new_launcher = read_file(install.src(kRoot + "qelvo-launcher.exe"));
  const std::string new_updater = read_file(install.src(kRoot + "qelvo-launcher-updater.exe"));
  const std::string old_updater = read_file(install.file("qelvo-launcher-updater.exe"));
  const std::string old_launcher = read_file(install.file("qelvo-launcher.exe"));
  const std::string state = install.file(".qelvo-launcher-update");
  write_file(state + "/stage/qelvo-launcher.exe", new_launcher, 0755);
  write_file(state + "/stage/qelvo-launcher-updater.exe", new_updater, 0755);
  write_file(state + "/backup/qelvo-launcher.exe", old_launcher, 0755);
  write_file(state + "/backup/qelvo-launcher-updater.exe", old_updater, 0755);
  write_file(install.file("qelvo-launcher.exe"), new_launcher, 0755);  // first file already new
  Journal j = testing::make_journal(UpdatePhase::Replacing, old_launcher, old_updater, new_launcher,
                                    new_updater);
  ASSERT_TRUE(write_journal(install.install(), j).ok());
}

TEST(UpdaterProcess, RecoverModeCompletesAnInterruptedUpdate) {
  Install install;
  ASSERT_NO_FATAL_FAILURE(lay_out_interrupted_replacement(install));
  RunResult run = install.run(install.recover_args());
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_TRUE(install.holds_new());
  auto journal = install.journal();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->phase, UpdatePhase::RestartPending);
  EXPECT_EQ(journal->notice, RecoveryNotice::CompletedNew);
  auto records = wait_for_launcher_records(install.record(), 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cwd, install.install());
  EXPECT_FALSE(exists_no_follow(install.error_file()));
}

// Recover mode never writes its journal temporary or its copy temporary into a file that has a
// second name: the journal through a planted "transaction.next", or the launcher program (with its
// mode) through a planted ".qelvo-launcher-update.tmp", would land in the other file. Recovery
// stops with the state-access error and the other file is unchanged.
TEST(UpdaterProcess, RecoverModeRefusesTemporariesWithASecondName) {
  for (const std::string planted :
       {".qelvo-launcher-update/transaction.next", ".qelvo-launcher-update.tmp"}) {
    SCOPED_TRACE(planted);
    Install install;
    ASSERT_NO_FATAL_FAILURE(lay_out_interrupted_replacement(install));
    const std::string victim = install.work() + "/notes.txt";
    write_file(victim, "the user's notes\n", 0600);
    ASSERT_EQ(::link(victim.c_str(), install.file(planted).c_str()), 0);

    RunResult run = install.run(install.recover_args());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stderr_text,
              "Qelvo launcher updater recovery: launcher update state access failed: expected a "
              "regular update file\n");
    EXPECT_EQ(read_file(victim), "the user's notes\n");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_FALSE(exists_no_follow(install.record()));  // no launcher started
  }
}

// What the update mode opens from its command line must be a regular file, opened without following
// a link and without blocking: a FIFO or a link in place of the archive is refused at once. Its
// size is bounded at 268,435,456 bytes: a larger file is refused when it is opened, before anything
// is read from it; a file of exactly that size is read in full (and refused here only for its
// digest); a file that grows past the bound after it was opened is refused while it is copied.
// Whether the updater got past the opening is seen at a hold point just after it. The failure is
// settled as usual.
TEST(UpdaterProcess, TheArchiveMustBeARegularFileOfBoundedSize) {
  constexpr std::uint64_t kBound = 268435456;
  const auto sparse = [](std::uint64_t size) {
    return [size](const std::string& p) {
      if (!exists_no_follow(p)) write_file(p, "");
      ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    };
  };
  const std::string too_large =
      "cannot read the update archive: the update archive is larger than 268435456 bytes";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> replace;  // in the archive's place before the run
    std::string text;
    bool opened = false;  // the updater gets past opening the archive
    // When set: done to the archive while the updater is held once it has opened the archive.
    std::function<void(const std::string&)> once_opened = {};
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "cannot read the update archive: expected a regular update file"},
      {"link to an endless file",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "cannot read the update archive: " + os_error(ELOOP).text},
      {"sparse 40 GiB file", sparse(40ull << 30), too_large},
      {"sparse file one byte over the bound", sparse(kBound + 1), too_large},
      {"sparse file at the bound", sparse(kBound),
       "the archive SHA-256 does not match the signed manifest", true},
      {"archive that grows past the bound once opened", {}, too_large, true, sparse(kBound + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    const auto args = install.update_args();
    if (c.replace) {
      ::unlink(install.archive().c_str());
      c.replace(install.archive());
    }
#ifdef QELVO_TEST_HOOKS
    bool reached = false;
    const auto once_opened = [&] {
      if (c.once_opened) c.once_opened(install.archive());
    };
    RunResult run = run_held(install, args, "archive-opened", once_opened, reached);
    EXPECT_EQ(reached, c.opened);
#else
    if (c.once_opened) continue;
    RunResult run = install.run(args);
#endif
    expect_settled_failure(install, run, c.text, false);
  }
}

// A failure before the install files are replaced (the journal still preparing) frees "stage" and
// "backup" before it is settled. An entry whose data does not match its CRC-32 fails while the
// stage holds the launcher extracted before it and before any backup is made (the updater's own
// record of the steps it passed shows both): that row proves that the stage is removed. A stage
// file changed once stage and backup are both filled proves that both are removed. The journal is
// settled, the install kept and the launcher started again.
TEST(UpdaterProcess, AFailureBeforeReplacingRemovesStageAndBackup) {
  const std::string state = "/.qelvo-launcher-update";
  const std::string stage_updater = state + "/stage/qelvo-launcher-updater.exe";
  struct Case {
    std::string name;
    std::string text;  // after the install folder's path when `in_install`
    bool in_install = false;
    std::string hold = {};  // when set: the stage file is changed while the updater is held there
  };
  const Case cases[] = {
      {"damaged entry", "cannot read the update archive: Invalid checksum"},
      {"stage changed", "launcher update file changed: ", true, "stage-and-backup-filled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    RunResult run;
    if (c.hold.empty()) {
      // The launcher is extracted first; the updater's entry then fails its CRC-32.
      ASSERT_TRUE(install.make_archive({kRoot}));
      testing::corrupt_zip_crc(install.archive(), kRoot + "qelvo-launcher-updater.exe");
#ifdef QELVO_TEST_HOOKS
      const std::string steps = install.work() + "/steps.txt";
      run = install.run(install.update_args(), {{"QELVO_UPDATER_CRASH_LOG", steps}});
      const std::string passed = read_file(steps);
      EXPECT_NE(
          passed.find(" extract:" + install.install() + state + "/stage/qelvo-launcher.exe\n"),
          std::string::npos)
          << passed;
      EXPECT_EQ(passed.find(" mkdir:" + install.install() + state + "/backup\n"), std::string::npos)
          << passed;
#else
      run = install.run(install.update_args());
#endif
    } else {
#ifndef QELVO_TEST_HOOKS
      continue;  // hold points are compiled only into test builds
#else
      const auto holds_both = [&](const std::string& folder) {
        return exists_no_follow(install.install() + folder + "/qelvo-launcher.exe") &&
               exists_no_follow(install.install() + folder + "/qelvo-launcher-updater.exe");
      };
      bool filled = false;
      bool reached = false;
      run = run_held(
          install, install.update_args(), c.hold,
          [&] {
            filled = holds_both(state + "/stage") && holds_both(state + "/backup");
            write_file(install.install() + stage_updater, "changed", 0755);
          },
          reached);
      EXPECT_TRUE(reached);
      EXPECT_TRUE(filled);
#endif
    }
    const std::string text = c.in_install ? c.text + install.install() + stage_updater : c.text;
    expect_settled_failure(install, run, text, true);
    EXPECT_TRUE(exists_no_follow(install.install() + state));
    EXPECT_FALSE(exists_no_follow(install.install() + state + "/stage"));
    EXPECT_FALSE(exists_no_follow(install.install() + state + "/backup"));
  }
}

// The error file is never written through a symbolic link or into a file with a second name (a
// hard link), and a FIFO in its place does not block: the launcher is started all the same and the
// failure to write is reported.
TEST(UpdaterProcess, TheErrorFileIsNeverALinkOrAFifo) {
  const std::string failure = "the archive SHA-256 does not match the signed manifest";
  enum class Planted { SymbolicLink, HardLink, Fifo };
  struct Case {
    std::string name;
    Planted planted;
  };
  const Case cases[] = {
      {"link", Planted::SymbolicLink}, {"hard link", Planted::HardLink}, {"fifo", Planted::Fifo}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    const std::string victim = install.work() + "/victim.txt";
    write_file(victim, "keep me", 0644);
    if (c.planted == Planted::Fifo) {
      ASSERT_EQ(::mkfifo(install.error_file().c_str(), 0600), 0);
    } else if (c.planted == Planted::HardLink) {
      ASSERT_EQ(::link(victim.c_str(), install.error_file().c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), install.error_file().c_str()), 0);
    }
    auto args = install.update_args();
    args[3] = std::string(64, '0');
    RunResult run = install.run(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stderr_text, "Qelvo launcher updater: " + failure +
                                   "\nQelvo launcher updater recovery: cannot write the launcher "
                                   "update error: expected a regular update file\n");
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(wait_for_launcher_records(install.record(), 1).size(), 1u);
  }
}

// A small file system of its own for the install folder, mounted for one test (root only).
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& at, std::size_t bytes) : at_(at) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// The disk fills up while the new files are extracted: the stage is freed, the journal settled,
// the error file written and the launcher started again.
TEST(UpdaterProcess, AFullDiskDuringExtractionIsSettled) {
  Install install;
  const std::string old_launcher = read_file(install.file("qelvo-launcher.exe"));
  const std::string old_updater = read_file(install.file("qelvo-launcher-updater.exe"));
  // Room for the old files and the state, not for the new launcher.
  SmallFileSystem fs(install.install(), old_launcher.size() + 512 * 1024);
  if (!fs.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  write_file(install.file("qelvo-launcher.exe"), old_launcher, 0755);
  write_file(install.file("qelvo-launcher-updater.exe"), old_updater, 0755);
  std::string noise(2 * 1024 * 1024, '\0');
  std::uint32_t x = 12345;
  for (char& ch : noise) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  write_file(install.src(kRoot + "qelvo-launcher.exe"),
             read_file(install.src(kRoot + "qelvo-launcher.exe")) + noise, 0755);
  ASSERT_TRUE(install.make_archive({kRoot}));

  RunResult run = install.run(install.update_args());
  expect_settled_failure(install, run, "cannot read the update archive: " + os_error(ENOSPC).text,
                         true);
  EXPECT_FALSE(exists_no_follow(install.file(".qelvo-launcher-update/stage")));
}

// Archives whose central directory and local headers disagree, whose entries hold more data than
// declared, or whose refused names are not ASCII: refused with their texts, the install kept.
TEST(UpdaterProcess, CraftedArchivesAreRefusedByTheCentralDirectory) {
  using testing::ZipSpec;
  const std::string l = kRoot + "qelvo-launcher.exe";
  const std::string u = kRoot + "qelvo-launcher-updater.exe";
  const std::string readme = kRoot + "readme.txt";
  const std::string zip_invalid = "cannot read the ZIP update archive: invalid Zip archive: ";
  struct Case {
    std::vector<ZipSpec> entries;
    std::string text;  // whole, or the start of an ArchiveZip or ArchiveRead text
    bool prefix = false;
  };
  const Case cases[] = {
      {{{readme, "l", l}, {u, "u"}}, zip_invalid, true},
      {{{l, "l"}, {u, "u"}, {l, "", {}, true, false, {}, 0}}, zip_invalid, true},
      {{{l + std::string("\0.txt", 5), "l"}, {u, "u"}},
       "the archive has an invalid entry: " + l + "\\x00.txt"},
      {{{l, std::string(40000, 'x'), {}, true, false, 1000}, {u, "u"}},
       "cannot read the update archive: ",
       true},
      {{{kRoot + "\x81"
                 "ber.exe",
         "x"},
        {l, "l"},
        {u, "u"}},
       "the archive has an invalid entry: " + kRoot +
           "\xC3\xBC"
           "ber.exe"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    Install install;
    ::unlink(install.archive().c_str());
    write_file(install.archive(), testing::craft_zip_bytes(c.entries));
    RunResult run = install.run(install.update_args());
    EXPECT_EQ(run.exit_code, 1);
    const std::string line = "Qelvo launcher updater: " + c.text;
    if (c.prefix) {
      EXPECT_EQ(run.stderr_text.rfind(line, 0), 0u) << run.stderr_text;
    } else {
      EXPECT_EQ(run.stderr_text, line + "\n");
    }
    EXPECT_TRUE(install.holds_old());
    EXPECT_EQ(wait_for_launcher_records(install.record(), 1).size(), 1u);
  }
}

// The archive rewritten in place (same length) after its digest was checked: what is installed is
// what was hashed.
TEST(UpdaterProcess, AnArchiveRewrittenAfterTheDigestCheckIsNotInstalled) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "hold points are compiled only into test builds";
#else
  Install install;
  ASSERT_TRUE(install.make_archive({kRoot}, "-0"));
  const auto args = install.update_args();
  const std::string hashed_launcher = read_file(install.src(kRoot + "qelvo-launcher.exe"));
  std::string evil_launcher = hashed_launcher;
  evil_launcher[evil_launcher.size() - 2] = 'X';
  write_file(install.src(kRoot + "qelvo-launcher.exe"), evil_launcher, 0755);
  const std::string hashed = read_file(install.archive());
  ASSERT_TRUE(zip_tool(install.work() + "/evil.zip", install.src(""),
                       {kRoot, kRoot + "qelvo-launcher.exe", kRoot + "qelvo-launcher-updater.exe"},
                       "-0"));
  const std::string evil = read_file(install.work() + "/evil.zip");
  ASSERT_EQ(evil.size(), hashed.size());

  // Once the digest has been checked, the archive is rewritten in place.
  bool reached = false;
  RunResult run = run_held(
      install, args, "archive-verified",
      [&] {
        int out = ::open(install.archive().c_str(), O_WRONLY | O_CLOEXEC);
        if (out >= 0) {
          (void)!::pwrite(out, evil.data(), evil.size(), 0);
          ::close(out);
        }
      },
      reached);
  EXPECT_EQ(read_file(install.archive()), evil);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(sha256::hex_of(read_file(install.file("qelvo-launcher.exe"))).value(),
            sha256::hex_of(hashed_launcher).value());
  wait_for_launcher_records(install.record(), 1);
#endif
}

#ifdef QELVO_TEST_HOOKS
// The peak resident set (VmHWM, KiB) of the running processes of this program, the largest one.
long peak_rss_of(const std::string& program) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path wanted = fs::canonical(program, ec);
  long peak = 0;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    std::error_code exe_ec;
    if (fs::read_symlink(process.path() / "exe", exe_ec) != wanted || exe_ec) continue;
    const std::string status = read_file((process.path() / "status").string());
    const auto at = status.find("VmHWM:");
    if (at != std::string::npos) peak = std::max(peak, std::atol(status.c_str() + at + 6));
  }
  return peak;
}
#endif

// The updater's peak memory does not grow with the archive: an update whose archive is 200 MiB
// runs in about the memory of a small one (the archive's private copy lies on disk, and every file
// is streamed). Measured while the updater waits for the restarted launcher, after its work.
TEST(UpdaterProcess, PeakMemoryIsFlatInTheArchiveSize) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "hold points are compiled only into test builds";
#else
  const auto peak_of_update = [](Install& install) {
    long peak = 0;
    bool reached = false;
    RunResult run = run_held(
        install, install.update_args(), "acknowledgement",
        [&] { peak = peak_rss_of(QELVO_UPDATER_EXE); }, reached);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    return peak;
  };

  Install small;
  const long small_peak = peak_of_update(small);
  EXPECT_TRUE(small.holds_new());

  Install large;
  {
    // A new launcher of 200 MiB, stored: the archive is a little larger.
    std::string launcher = read_file(large.src(kRoot + "qelvo-launcher.exe"));
    launcher.resize(200u << 20, 'x');
    write_file(large.src(kRoot + "qelvo-launcher.exe"), launcher, 0755);
  }
  ASSERT_TRUE(large.make_archive({kRoot}, "-0"));
  const long large_peak = peak_of_update(large);
  EXPECT_EQ(read_file(large.file("qelvo-launcher.exe")).size(), 200u << 20);

  ASSERT_GT(small_peak, 0);
  ASSERT_GT(large_peak, 0);
  // A copy or an entry held in memory would add 200 MiB; the bound leaves room for the
  // allocator's and the sanitizers' own variation.
  EXPECT_LT(large_peak, small_peak + 32 * 1024)
      << "small archive " << small_peak << " KiB, 200 MiB archive " << large_peak << " KiB";
  std::printf("updater peak RSS (VmHWM): small archive %ld KiB, 200 MiB archive %ld KiB\n",
              small_peak, large_peak);
#endif
}

#ifdef QELVO_TEST_HOOKS
// The crash points that one full update passes, in order (labels from the crash log).
const std::vector<std::string>& update_crash_points() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> out;
    Install probe;
    const std::string log = probe.work() + "/crash-points.txt";
    RunResult run = probe.run(probe.update_args(), {{"QELVO_UPDATER_CRASH_LOG", log}});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    std::string text = read_file(log);
    for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos;
         pos = end + 1) {
      const std::size_t blank = text.find(' ', pos);
      out.push_back(text.substr(blank + 1, end - blank - 1));
    }
    return out;
  }();
  return labels;
}
#endif

#ifdef QELVO_TEST_HOOKS
// Runs `body(k)` for k = 1..count on a few threads.
void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{1};
  auto worker = [&] {
    for (std::size_t k = next++; k <= count; k = next++) body(k);
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
}
#endif

// The updater killed at every crash point of a full update (each checkpoint and each step that
// changes the install folder), then recover mode: the install ends wholly old or wholly new.
TEST(UpdaterCrash, EveryInterruptionEndsAllOldOrAllNew) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "crash hooks are compiled only into test builds";
#else
  const std::vector<std::string>& labels = update_crash_points();
  ASSERT_GE(labels.size(), 20u);
  // Every kind of step is among the points.
  for (const char* kind : {"backup:before:", "replace:copied:", "rename:", "mkdir:", "copy:",
                           "extract:", "journal:write-next", "replace:after:"}) {
    bool found = false;
    for (const auto& label : labels) found |= label.rfind(kind, 0) == 0;
    EXPECT_TRUE(found) << kind;
  }

  // The interruptions are independent of each other: a few run side by side.
  std::atomic<int> ended_old{0}, ended_new{0};
  run_in_parallel(labels.size(), [&](std::size_t k) {
    {
      SCOPED_TRACE("crash point " + std::to_string(k) + " (" + labels[k - 1] + ")");
      Install install;
      RunResult crashed =
          install.run(install.update_args(), {{"QELVO_UPDATER_CRASH_AT", std::to_string(k)}});
      EXPECT_EQ(crashed.exit_code, kCrashExitCode) << crashed.stderr_text;

      RunResult recovered = install.run(install.recover_args());
      auto journal = install.journal();
      if (journal) {
        EXPECT_EQ(recovered.exit_code, 0) << recovered.stderr_text;
      } else {
        EXPECT_EQ(recovered.exit_code, 1);
        EXPECT_EQ(recovered.stderr_text,
                  "Qelvo launcher updater recovery: launcher update recovery is required before "
                  "another update can start\n");
      }
      const bool old_side = install.holds_old();
      const bool new_side = install.holds_new();
      EXPECT_TRUE(old_side != new_side) << "the install holds a mix of versions or lost a file";
      EXPECT_TRUE(is_executable(install.file("qelvo-launcher.exe")));
      EXPECT_TRUE(is_executable(install.file("qelvo-launcher-updater.exe")));
      if (journal) {
        if (new_side) {
          EXPECT_TRUE(journal->phase == UpdatePhase::RestartPending ||
                      journal->phase == UpdatePhase::Restarted);
        } else {
          EXPECT_EQ(journal->phase, UpdatePhase::RolledBack);
        }
      }
      (new_side ? ended_new : ended_old)++;
      // Let the started stand-in finish before its folder goes away.
      if (recovered.exit_code == 0) wait_for_launcher_records(install.record(), 1);
    }
  });
  EXPECT_GT(ended_old, 0);
  EXPECT_GT(ended_new, 0);
#endif
}

// An update interrupted after the launcher file was replaced, then a recovery killed at each of its
// own crash points, then recovery once more: forward when the stage is intact, back when it is
// damaged (to an install that had no updater file before the update).
TEST(UpdaterCrash, InterruptedRecoveriesEndAllOldOrAllNew) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "crash hooks are compiled only into test builds";
#else
  const std::vector<std::string>& labels = update_crash_points();
  std::size_t mid_update = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == "replace:after:qelvo-launcher.exe") mid_update = i + 1;
  }
  ASSERT_GT(mid_update, 0u);

  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "back");
    // Interrupts the update half-way; for the way back the stage is damaged as well.
    auto interrupted = [&](Install& install) {
      RunResult crashed = install.run(install.update_args(),
                                      {{"QELVO_UPDATER_CRASH_AT", std::to_string(mid_update)}});
      EXPECT_EQ(crashed.exit_code, kCrashExitCode) << crashed.stderr_text;
      if (!forward) {
        write_file(install.file(".qelvo-launcher-update/stage/qelvo-launcher-updater.exe"), "bad");
      }
    };
    // One interrupted update serves as the starting point of every run below.
    Install interrupted_once(forward);
    interrupted(interrupted_once);
    std::size_t recovery_points = 0;
    {
      Install probe(forward);
      probe.copy_install_from(interrupted_once);
      const std::string log = probe.work() + "/recovery-points.txt";
      RunResult run = probe.run(probe.recover_args(), {{"QELVO_UPDATER_CRASH_LOG", log}});
      ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
      const std::string text = read_file(log);
      recovery_points = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      EXPECT_TRUE(forward ? probe.holds_new() : probe.holds_old());
      wait_for_launcher_records(probe.record(), 1);
    }
    ASSERT_GE(recovery_points, 8u);
    run_in_parallel(recovery_points, [&](std::size_t k) {
      SCOPED_TRACE("recovery crash point " + std::to_string(k));
      Install install(forward);
      install.copy_install_from(interrupted_once);
      RunResult crashed =
          install.run(install.recover_args(), {{"QELVO_UPDATER_CRASH_AT", std::to_string(k)}});
      EXPECT_EQ(crashed.exit_code, kCrashExitCode) << crashed.stderr_text;
      RunResult recovered = install.run(install.recover_args());
      EXPECT_EQ(recovered.exit_code, 0) << recovered.stderr_text;
      EXPECT_TRUE(forward ? install.holds_new() : install.holds_old());
      auto journal = install.journal();
      ASSERT_TRUE(journal.has_value());
      EXPECT_EQ(journal->phase, forward ? UpdatePhase::RestartPending : UpdatePhase::RolledBack);
      wait_for_launcher_records(install.record(), 1);
    });
  }
#endif
}

}  // namespace
}  // namespace qelvo::updater
