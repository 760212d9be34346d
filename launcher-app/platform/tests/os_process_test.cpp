/*
 * Starts real child processes and checks what they inherit, how their end is waited for and read,
 * how the process list names this process, and how the user's folders are derived from the
 * environment. The spawn tests share one path: fill in SpawnOptions, start the child, wait on its
 * pidfd, then collect it with reap_child. Waiting only observes the end; a child stays a zombie
 * until it is collected, and several checks depend on that gap. Children report back through
 * pipes, so the parent has to close its own copy of a write end before it reads to the end. The
 * folder tests change process-wide environment variables, which their fixture saves and restores.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/known_folders.hpp"
#include "platform/os/processes.hpp"
#include "platform/os/spawn.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::platform {
namespace {

using namespace std::chrono_literals;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

// Reads until end of file or an error. End of file comes only when every copy of the write end is
// closed, so the caller closes its own copy first; otherwise this would block for good.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Either way of starting a child (posix_spawn, and fork for a child subreaper) hands over the
// same.
TEST(Spawn, HandsOverOnlyTheNamedDescriptorsAndSetsTheFolder) {
 for (const bool subreaper : {false, true}) {
  SCOPED_TRACE(subreaper ? "a child subreaper" : "a plain child");
  TempDir dir;
  int pipe_fds[2];
  // Close-on-exec on both ends means that the write end can reach the child only because it is
  // named in options.inherit.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // A descriptor someone forgot to mark close-on-exec must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // A signal blocked here and one ignored here are neither in the child.
  sigset_t usr1, previous;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // This blocks SIGUSR1 for the calling thread only. The mask and the SIGTERM handling are put
  // back right after the spawn, before the first assertion that could leave the test early.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous), 0);
  struct sigaction ignored {}, before {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignored, &before), 0);

  SpawnOptions options;
  options.program = "/bin/sh";
  // The script writes four lines to descriptor 3: its folder, "leaked" or "closed", and the SigBlk
  // and SigIgn lines of its status. It relies on the one inherited descriptor being number 3 in
  // the child, whatever its number is here. The exit code 7 shows later that the script ran to its
  // end.
  options.args = {"-c",
                  "echo \"$PWD\" >&3; "
                  "if [ -e /dev/fd/" +
                      std::to_string(leaked) +
                      " ]; then echo leaked >&3; "
                      "else echo closed >&3; fi; grep -E '^Sig(Blk|Ign)' /proc/self/status >&3; "
                      "exit 7"};
  options.working_directory = dir.path();
  options.inherit = {pipe_fds[1]};
  options.child_subreaper = subreaper;
  auto child = spawn_process(options);
  ::sigaction(SIGTERM, &before, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(pipe_fds[1]);
  ::close(leaked);
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_TRUE(child->pidfd.valid());
  const std::string out = drain(pipe_fds[0]);
  ::close(pipe_fds[0]);
  auto waited = wait_process_end(child->pidfd.get(), 10s);
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(*waited, WaitOutcome::Ended);
  auto status = reap_child(*child);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->exit_code, 7);
  // The lines are read in the order in which the script writes them.
  std::istringstream lines(out);
  std::string folder, descriptor, blocked, ignored_mask;
  std::getline(lines, folder);
  std::getline(lines, descriptor);
  std::getline(lines, blocked);
  std::getline(lines, ignored_mask);
  EXPECT_EQ(folder, dir.path());
  EXPECT_EQ(descriptor, "closed");
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  ASSERT_TRUE(ignored_mask.starts_with("SigIgn:\t")) << ignored_mask;
  // The mask is hexadecimal and follows the 8 characters of "SigIgn:" and the tab. Signal n is bit
  // n - 1, so SIGTERM, 15, is bit 14 or 0x4000. Only that bit is tested, so other signals ignored
  // in the child do not matter.
  const unsigned long long ignored_in_child = std::stoull(ignored_mask.substr(8), nullptr, 16);
  EXPECT_EQ(ignored_in_child & (1ULL << (SIGTERM - 1)), 0u) << ignored_mask;
 }
}

TEST(Spawn, WaitTimesOutAndReportsTheSignal) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  // The child sleeps for 30 seconds, so a wait of 50 ms has to run out. The time-out leaves the
  // child running and the pidfd usable for the second wait.
  auto early = wait_process_end(child->pidfd.get(), 50ms);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, WaitOutcome::TimedOut);
  ASSERT_EQ(::kill(child->pid, SIGKILL), 0);
  EXPECT_EQ(*wait_process_end(child->pidfd.get(), 10s), WaitOutcome::Ended);
  auto status = reap_child(*child);
  ASSERT_TRUE(status.ok());
  // A child ended by a signal has no exit code; exactly one of the two is set.
  EXPECT_FALSE(status->exit_code.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Spawn, AMissingProgramFails) {
  for (const bool subreaper : {false, true}) {
    SCOPED_TRACE(subreaper ? "a child subreaper" : "a plain child");
    SpawnOptions options;
    options.program = "/nonexistent/program";
    options.child_subreaper = subreaper;
    auto child = spawn_process(options);
    ASSERT_FALSE(child.ok());
    // The failure has to come from spawn_process itself, not as the exit code of a child. With
    // fork the exec fails inside the child, so its error must still find its way back to the
    // caller.
    EXPECT_EQ(child.error().code, ENOENT);
  }
}

// Field `field` (counted from 1) of /proc/PID/stat; empty when unreadable.
std::string stat_field(pid_t pid, int field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses, and that name may contain spaces and
  // ")" itself. Only the last ")" reliably ends it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string value;
  // The text now starts at field 3, the state. For field 4, the parent's id, the loop reads the
  // state first and then the parent, and stops.
  for (int at = 3; at <= field && rest >> value; ++at) {
  }
  return value;
}

// A child subreaper adopts what its descendants leave behind: a program that a shell it started
// put in the background, once that shell has ended. It collects none of them (cat collects
// nothing), so how each ended stays readable while they are zombies: an exit code, a signal.
TEST(Spawn, AChildSubreaperAdoptsWhatItsDescendantsLeaveAndTheirEndStaysReadable) {
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  SpawnOptions options;
  options.program = "/bin/sh";
  // The inner shell goes to the background, so the outer one becomes cat at once; the inner one
  // starts the two programs, says their ids and ends.
  options.args = {"-c",
                  "/bin/sh -c '/bin/sleep 600 & echo $!; /bin/sh -c \"exit 5\" & echo $!' & "
                  "exec /bin/cat"};
  // cat ends only when this pipe does, so the test decides how long the subreaper lives. The exec
  // keeps the process id, so child->pid is the shell first and cat afterwards.
  options.stdin_fd = to_child[0];
  options.stdout_fd = from_child[1];
  options.child_subreaper = true;
  auto child = spawn_process(options);
  ::close(to_child[0]);
  ::close(from_child[1]);
  ASSERT_TRUE(child.ok()) << child.error().text();
  // The stream takes over the descriptor, so the fclose at the end closes both.
  FILE* out = ::fdopen(from_child[0], "r");
  ASSERT_NE(out, nullptr);
  long sleeper = 0, exiter = 0;
  // Blocks until both ids have arrived. The inner shell prints the sleeper's id first, then that
  // of the program that exits with 5.
  ASSERT_EQ(std::fscanf(out, "%ld %ld", &sleeper, &exiter), 2);
  auto sleeper_fd = open_process(static_cast<pid_t>(sleeper));
  auto exiter_fd = open_process(static_cast<pid_t>(exiter));
  ASSERT_TRUE(sleeper_fd.ok()) << sleeper_fd.error().text();
  ASSERT_TRUE(exiter_fd.ok()) << exiter_fd.error().text();

  auto running = uncollected_exit_status(static_cast<pid_t>(sleeper), sleeper_fd->get());
  ASSERT_FALSE(running.ok());
  // A process that still runs has no exit status to read, which is reported as EBUSY.
  EXPECT_EQ(running.error().code, EBUSY);
  // Its parent, the inner shell, ends on its own; then the sleeper is the subreaper's.
  for (int look = 0; look < 6000 && stat_field(static_cast<pid_t>(sleeper), 4) !=
                                        std::to_string(child->pid);
       ++look) {
    // At most 6000 looks 10 ms apart, about 60 seconds. If the parent has not changed by then, the
    // comparison after the loop fails.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stat_field(static_cast<pid_t>(sleeper), 4), std::to_string(child->pid));

  ASSERT_EQ(*wait_process_end(exiter_fd->get(), 60s), WaitOutcome::Ended);
  auto exited = uncollected_exit_status(static_cast<pid_t>(exiter), exiter_fd->get());
  ASSERT_TRUE(exited.ok()) << exited.error().text();
  EXPECT_EQ(exited->exit_code, 5);
  EXPECT_FALSE(exited->signal);

  ASSERT_EQ(::kill(static_cast<pid_t>(sleeper), SIGKILL), 0);
  ASSERT_EQ(*wait_process_end(sleeper_fd->get(), 60s), WaitOutcome::Ended);
  auto killed = uncollected_exit_status(static_cast<pid_t>(sleeper), sleeper_fd->get());
  ASSERT_TRUE(killed.ok()) << killed.error().text();
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_FALSE(killed->exit_code);

  ::close(to_child[1]);
  std::fclose(out);
  auto status = reap_child(*child);
  ASSERT_TRUE(status.ok());
  // Closing to_child[1] gave cat the end of its input, so it ends normally with 0. How its adopted
  // processes ended does not show in its own status.
  EXPECT_EQ(status->exit_code, 0);
}

// A process has ended while it waits to be collected and once it is gone, not while it runs.
TEST(Processes, AProcessHasEndedOnceItIsAZombieAndOnceItIsGone) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"600"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok()) << child.error().text();
  const pid_t pid = child->pid;
  EXPECT_FALSE(process_has_ended(pid));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(*wait_process_end(child->pidfd.get(), 60s), WaitOutcome::Ended);
  EXPECT_TRUE(process_has_ended(pid));  // a zombie
  ASSERT_TRUE(reap_child(*child).ok());
  EXPECT_TRUE(process_has_ended(pid));  // gone
}

TEST(Processes, ListsThisProcessWithItsNames) {
  auto list = list_processes();
  ASSERT_TRUE(list.ok()) << list.error().text();
  auto self = std::find_if(list->begin(), list->end(),
                           [](const ProcessEntry& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, list->end());
  auto exe = current_executable();
  ASSERT_TRUE(exe.ok());
  const std::string base = exe->substr(exe->rfind('/') + 1);
  EXPECT_EQ(self->exe_name, base);
  // Linux keeps at most 15 bytes of a process's name in comm, so a longer file name is cut there
  // while exe_name stays whole.
  EXPECT_EQ(self->comm, base.substr(0, 15));
}

// Saves the variables that the folder lookups depend on before each test and restores them
// afterwards, because the environment is shared by every test in the process.
class KnownFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so that
      // TearDown can unset it again.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  TempDir dir;
};

TEST_F(KnownFolders, LocalAppDataFollowsTheXdgRules) {
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*local_app_data_dir(), dir / ".local/share");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // A relative XDG_DATA_HOME is treated as if it were unset, so the answer is still the default
  // below HOME.
  EXPECT_EQ(*local_app_data_dir(), dir / ".local/share");
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  EXPECT_EQ(*local_app_data_dir(), dir / "data");
}

TEST_F(KnownFolders, DocumentsComeFromUserDirs) {
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  // The cfg folder does not exist yet, so there is no user-dirs.dirs to read and the default below
  // HOME applies.
  EXPECT_EQ(*documents_dir(), dir / "Documents");
  std::filesystem::create_directories(dir / "cfg");
  write_file(dir / "cfg/user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // The comment line and the desktop entry are passed over, and $HOME in the value becomes the
  // HOME set above.
  EXPECT_EQ(*documents_dir(), dir / "Dokumente");
  write_file(dir / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n");
  // An absolute value is used without HOME, and its trailing slash is dropped.
  EXPECT_EQ(*documents_dir(), "/srv/docs");
}

}  // namespace
}  // namespace qelvo::platform
