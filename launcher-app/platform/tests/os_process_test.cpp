#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/os/known_folders.hpp"
#include "platform/os/processes.hpp"
#include "platform/os/spawn.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::platform {
namespace {

using namespace std::chrono_literals;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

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

TEST(Spawn, HandsOverOnlyTheNamedDescriptorsAndSetsTheFolder) {
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // A descriptor someone forgot to mark close-on-exec must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);

  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c",
                  "echo \"$PWD\" >&3; "
                  "if [ -e /dev/fd/" +
                      std::to_string(leaked) +
                      " ]; then echo leaked >&3; "
                      "else echo closed >&3; fi; exit 7"};
  options.working_directory = dir.path();
  options.inherit = {pipe_fds[1]};
  auto child = spawn_process(options);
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
  EXPECT_EQ(out, dir.path() + "\nclosed\n");
}

TEST(Spawn, WaitTimesOutAndReportsTheSignal) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto child = spawn_process(options);
  ASSERT_TRUE(child.ok());
  auto early = wait_process_end(child->pidfd.get(), 50ms);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, WaitOutcome::TimedOut);
  ASSERT_EQ(::kill(child->pid, SIGKILL), 0);
  EXPECT_EQ(*wait_process_end(child->pidfd.get(), 10s), WaitOutcome::Ended);
  auto status = reap_child(*child);
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->exit_code.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Spawn, AMissingProgramFails) {
  SpawnOptions options;
  options.program = "/nonexistent/program";
  auto child = spawn_process(options);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().code, ENOENT);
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
  EXPECT_EQ(self->comm, base.substr(0, 15));
}

class KnownFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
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
  EXPECT_EQ(*local_app_data_dir(), dir / ".local/share");
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  EXPECT_EQ(*local_app_data_dir(), dir / "data");
}

TEST_F(KnownFolders, DocumentsComeFromUserDirs) {
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  EXPECT_EQ(*documents_dir(), dir / "Documents");
  std::filesystem::create_directories(dir / "cfg");
  write_file(dir / "cfg/user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(*documents_dir(), dir / "Dokumente");
  write_file(dir / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n");
  EXPECT_EQ(*documents_dir(), "/srv/docs");
}

}  // namespace
}  // namespace qelvo::platform
