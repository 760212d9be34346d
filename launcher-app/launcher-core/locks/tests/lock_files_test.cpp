#include "launcher-core/locks/lock_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/os/processes.hpp"
#include "platform/os/spawn.hpp"
#include "platform/tests/named_process.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::locks {
namespace {

using namespace std::chrono_literals;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

constexpr char kRunningText[] =
    "Velmoran is already running; close it before updating or launching again";

using qelvo::testing::NamedSleeper;

bool client_already_running() { return !find_running_client().ok(); }

TEST(InstanceLock, ASecondHolderIsRefusedAndTheFirstStaysHeld) {
  TempDir dir;
  const std::string runtime = dir / "a/b/runtime";
  auto first = take_instance_lock(runtime);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(std::filesystem::is_regular_file(runtime + "/instance.lock"));
  EXPECT_NE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC, 0);

  auto second = take_instance_lock(runtime);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "Velmoran Corvane Launcher is already running");

  // Another process sees the lock too (the same kind of lock the updater uses).
  platform::SpawnOptions flock_cmd;
  flock_cmd.program = "/usr/bin/flock";
  flock_cmd.args = {"-n", runtime + "/instance.lock", "true"};
  auto child = platform::spawn_process(flock_cmd);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(platform::reap_child(*child)->exit_code, 1);

  first->release();
  EXPECT_TRUE(take_instance_lock(runtime).ok());
}

TEST(LaunchLock, ASecondAcquisitionInTheSameProcessIsRefused) {
  if (client_already_running()) GTEST_SKIP() << "a velmoran.exe runs on this machine";
  TempDir dir;
  write_file(dir / "launch.lock", "");
  struct stat before;
  ASSERT_EQ(::stat((dir / "launch.lock").c_str(), &before), 0);

  auto first = take_launch_lock(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().text();
  struct stat after;
  ASSERT_EQ(::stat((dir / "launch.lock").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // reused, not recreated

  auto second = take_launch_lock(dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, LockError::Kind::LaunchInProgress);
  EXPECT_EQ(second.error().text(), "another launch is already in progress");
  {
    LockFileGuard moved = std::move(*first);
    EXPECT_TRUE(moved.held());
  }  // released here
  EXPECT_TRUE(take_launch_lock(dir.path()).ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "launch.lock"));
}

TEST(LockFiles, ALinkOrOtherObjectAtTheLockIsRedirected) {
  TempDir dir;
  write_file(dir / "target-file", "keep");
  std::filesystem::create_directory(dir / "target-dir");
  for (const std::string& target : {dir / "target-file", dir / "target-dir", dir / "missing"}) {
    TempDir runtime;
    ASSERT_EQ(::symlink(target.c_str(), (runtime / "launch.lock").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), (runtime / "instance.lock").c_str()), 0);
    auto launch = take_launch_lock(runtime.path());
    ASSERT_FALSE(launch.ok()) << target;
    EXPECT_EQ(launch.error().text(), "launcher runtime directory is redirected or unsafe");
    auto instance = take_instance_lock(runtime.path());
    ASSERT_FALSE(instance.ok()) << target;
    EXPECT_EQ(instance.error().text(), "launcher runtime directory is redirected or unsafe");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));  // nothing created through the link
  EXPECT_EQ(qelvo::testing::read_file(dir / "target-file"), "keep");

  TempDir fifo_dir;
  ASSERT_EQ(::mkfifo((fifo_dir / "instance.lock").c_str(), 0600), 0);
  auto fifo = take_instance_lock(fifo_dir.path());
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().kind, LockError::Kind::RedirectedOrUnsafe);

  // The runtime folder itself given as a link.
  TempDir real;
  TempDir holder;
  ASSERT_EQ(::symlink(real.path().c_str(), (holder / "runtime").c_str()), 0);
  auto linked_dir = take_instance_lock(holder / "runtime");
  ASSERT_FALSE(linked_dir.ok());
  EXPECT_EQ(linked_dir.error().kind, LockError::Kind::RedirectedOrUnsafe);
}

TEST(LockFiles, AFolderThatCannotBeMadeIsAFileAccessError) {
  TempDir dir;
  write_file(dir / "file", "");
  auto r = take_instance_lock(dir / "file/runtime");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, LockError::Kind::FileAccess);
  EXPECT_EQ(r.error().text().rfind("could not access launcher/client files: ", 0), 0u)
      << r.error().text();
}

TEST(RunningClient, NameTestFoldsAsciiLettersOnly) {
  for (const char* yes : {"velmoran.exe", "VELMORAN.EXE", "Velmoran.exe"}) {
    EXPECT_TRUE(is_client_process_name(yes)) << yes;
  }
  for (const char* no :
       {"velmoran.exe.bak", "xvelmoran.exe", "velmoran.ex", "velmoran_exe", "velmoran.exe ", ""}) {
    EXPECT_FALSE(is_client_process_name(no)) << no;
  }
}

TEST(RunningClient, AProcessNamedVelmoranExeInAnyCaseIsFound) {
  for (const std::string name : {"velmoran.exe", "VELMORAN.EXE", "Velmoran.exe"}) {
    TempDir dir;
    TempDir runtime;
    {
      NamedSleeper client(dir, name);
      ASSERT_GT(client.pid(), 0);
      auto check = find_running_client();
      ASSERT_FALSE(check.ok()) << name;
      EXPECT_EQ(check.error().text(), kRunningText);

      auto lock = take_launch_lock(runtime.path());
      ASSERT_FALSE(lock.ok()) << name;
      EXPECT_EQ(lock.error().kind, LockError::Kind::RunningClient);
      EXPECT_EQ(lock.error().text(), kRunningText);
    }
    // The refused acquisition left the lock free.
    int fd = ::open((runtime / "launch.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
}

TEST(RunningClient, SimilarNamesDoNotCount) {
  for (const std::string name : {"velmoran.exe.bak", "xvelmoran.exe"}) {
    TempDir dir;
    NamedSleeper other(dir, name);
    ASSERT_GT(other.pid(), 0);
    auto list = platform::list_processes();
    ASSERT_TRUE(list.ok());
    bool seen = false;
    for (const auto& p : *list) {
      if (p.pid != other.pid()) continue;
      seen = true;
      EXPECT_FALSE(is_client_process_name(p.comm)) << p.comm;
      EXPECT_FALSE(is_client_process_name(p.exe_name)) << p.exe_name;
    }
    EXPECT_TRUE(seen) << name;
  }
}

TEST(RunningClient, InspectFailureText) {
  RunningClientError e{RunningClientError::Kind::InspectFailed, platform::OsError::of(EACCES)};
  EXPECT_EQ(e.text(),
            "could not safely inspect running processes: Permission denied (os error 13)");
}

}  // namespace
}  // namespace qelvo::locks
