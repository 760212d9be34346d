// The game archive receipt is recorded only while the game client is known not to run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "flow.hpp"
#include "launcher-core/install/game_pak_receipt.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "platform/tests/file_mode_bound.hpp"
#include "platform/tests/named_process.hpp"

namespace qelvo::install {
namespace {

using namespace testing;
using qelvo::testing::drop_file_mode_override;
using qelvo::testing::NamedSleeper;

// Makes the process list unreadable for this process alone: a mount namespace of its own with an
// empty folder of mode 0 over /proc, and no capability that passes over file modes. False when the
// system does not allow one of these steps.
bool hide_process_list() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0000") != 0) {
    return false;
  }
  return drop_file_mode_override();
}

// Runs `body` in a child process and gives the text it answered (at most 4096 bytes).
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    const bool written =
        ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0 && text.size() < 4096;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "the child failed: " + text;
  }
  return text;
}

struct ScanCase {
  const char* name;
  bool game_runs;       // a process named velmoran.exe runs
  bool hide_processes;  // the process list cannot be read
  const char* text;     // "ok": the receipt is recorded
};

// After a finished install, the receipt is recorded for the held game_pak only when the process
// scan finds no game client: with one running, or with a process list that cannot be read, the
// step refuses with the scan's text before anything else and writes no receipt.
TEST(GamePakReceipt, NotRecordedUnlessTheGameClientIsKnownNotToRun) {
  const ScanCase cases[] = {
      {"no game client", false, false, "ok"},
      {"the game client runs", true, false,
       "Velmoran is already running; close it before updating or launching again"},
      {"the process list cannot be read", false, true,
       "could not safely inspect running processes: Permission denied (os error 13)"},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    InstallScene scene = make_scene(dir.path(), 71, 50000);
    PlainChecks checks;
    ASSERT_EQ(run_install(scene, checks), "");
    ASSERT_EQ(::unlink(scene.receipt.c_str()), 0);
    VerifiedTargets held;
    for (TargetId t : kTargetIds) {
      auto f =
          checks.verify_target_file(t, managed_target_path(scene.root, t),
                                    scene.release.artifacts[static_cast<std::size_t>(t)].final, {});
      ASSERT_TRUE(f && f->has_value());
      held.emplace(t, std::move(**f));
    }
    const VerifiedClient record{
        scene.root, ReleaseBinding::of(scene.release), std::move(held), {}, {}};
    std::unique_ptr<NamedSleeper> game;
    TempDir game_dir;
    if (c.game_runs) game = std::make_unique<NamedSleeper>(game_dir, "velmoran.exe");

    const std::string text = in_child([&]() -> std::string {
      if (c.hide_processes && !hide_process_list()) return "skip";
      auto r = record_game_pak_receipt(record, scene.release, scene.root, scene.receipt, checks);
      return r ? "ok" : r.error().text();
    });
    if (text == "skip") GTEST_SKIP() << "hiding /proc needs root (or root of a user namespace)";
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(exists_no_follow(scene.receipt), std::string(c.text) == "ok");
  }
}

}  // namespace
}  // namespace qelvo::install
