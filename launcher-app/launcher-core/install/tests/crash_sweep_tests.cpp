// Crash and I/O-error sweeps: the install (stage copies, reconstruction, marker, install pass,
// marker removal, receipt), the reconstruction alone and the repair-source creation are ended at
// every disk-changing operation k in turn (a killed child process), or see that operation fail with
// EIO or ENOSPC. After each, the client is unchanged or, after recovery, at the release; never
// mixed; leftovers are reused or removed by the next run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/files/tests/leftover_plants.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/repair_steps.hpp"
#include "launcher-core/install/sparse_apply.hpp"
#include "flow.hpp"
#include "platform/os/fault_injection.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

constexpr std::size_t kSweepPakSize = 150000;
constexpr int kMaxOperations = 400;

// Runs `body` in a child armed to be killed at its k-th disk-changing operation. True when the child
// was killed there; false when it ended by itself (k lies beyond its last operation).
bool killed_at(std::uint64_t k, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    platform::fault_arm(k, platform::FaultAction::Kill);
    const bool ok = body();
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "k=" << k << " status " << status;
  return false;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// Stage files and safe-file temporaries of the install left in the client's folders.
std::vector<std::string> leftover_stages(const std::string& root) {
  std::vector<std::string> found;
  for (const std::string& dir : {root, root + "/bin32", root + "/game/db"}) {
    for (const std::string& n : names_in(dir)) {
      const auto ends_with = [&n](std::string_view end) {
        return n.size() >= end.size() && n.compare(n.size() - end.size(), end.size(), end) == 0;
      };
      if (ends_with("-stage") || ends_with(".qelvo-sparse-stage") ||
          n.find(".qelvo-new-") != std::string::npos) {
        found.push_back(dir + "/" + n);
      }
    }
  }
  return found;
}

// After an interruption: recovery when a marker is there, then a further install when the client is
// still old; the client must end at the release with no stage left. The next run comes a minute or
// more after the interrupted one: the safe-file temporaries the killed process left are that old
// by then (a run within the minute leaves them, as it leaves those of a write still running).
void settle_and_finish(const InstallScene& scene, const std::string& when) {
  for (const std::string& path : leftover_stages(scene.root)) {
    if (path.find(".qelvo-new-") != std::string::npos) {
      qelvo::testing::set_age(path, qelvo::testing::kOldAge);
    }
  }
  PlainChecks checks;
  const bool marker = !ensure_no_install_marker(scene.root);
  const std::string state = client_state(scene);
  if (marker) {
    ASSERT_EQ(run_recovery(scene, checks), "") << when;
  } else {
    ASSERT_TRUE(state == "old" || state == "new") << when << ": " << state;
    if (state == "old") {
      ASSERT_EQ(run_install(scene, checks), "") << when;
    }
  }
  EXPECT_EQ(client_state(scene), "new") << when;
  EXPECT_TRUE(ensure_no_install_marker(scene.root)) << when;
  EXPECT_EQ(leftover_stages(scene.root), std::vector<std::string>{}) << when;
}

TEST(CrashSweep, InstallKilledAtEveryChangingOperation) {
  int k = 1;
  for (; k <= kMaxOperations; ++k) {
    TempDir dir;
    const InstallScene scene = make_scene(dir.path(), 61, kSweepPakSize);
    const bool killed = killed_at(k, [&] {
      PlainChecks checks;
      return run_install(scene, checks).empty();
    });
    settle_and_finish(scene, "killed at operation " + std::to_string(k));
    if (::testing::Test::HasFatalFailure()) return;
    if (!killed) break;
  }
  EXPECT_GT(k, 20);
  EXPECT_LE(k, kMaxOperations);
}

TEST(CrashSweep, ReconstructionKilledAtEveryChangingOperation) {
  int k = 1;
  for (; k <= kMaxOperations; ++k) {
    TempDir dir;
    const InstallScene scene = make_scene(dir.path(), 62, kSweepPakSize);
    const auto& pak = scene.release.artifacts[3];
    const std::string stage = managed_stage_path(scene.root, TargetId::GamePak, scene.release.manifestSha256);
    const bool killed = killed_at(k, [&] {
      auto rep = read_sparse_representation(pak.representation.base, pak.final, pak.representation.blob,
                                            scene.blobs.at(TargetId::GamePak));
      const std::string game_pak = managed_target_path(scene.root, TargetId::GamePak);
      auto base = files::open_regular_file(game_pak);
      if (!rep || !base) return false;
      PlainChecks checks;
      return static_cast<bool>(apply_sparse_game_pak(std::move(rep.value()), std::move(base->fd),
                                                     game_pak, stage, pak.final, checks, {}));
    });
    const std::string when = "killed at operation " + std::to_string(k);
    // The published name holds the whole verified target or nothing.
    if (exists_no_follow(stage)) {
      EXPECT_EQ(read_file(stage), scene.files.game_pak.target) << when;
    }
    EXPECT_EQ(client_state(scene), "old") << when;
    settle_and_finish(scene, when);
    if (::testing::Test::HasFatalFailure()) return;
    if (!killed) break;
  }
  EXPECT_GT(k, 5);
}

TEST(CrashSweep, RepairSourceCreationKilledAtEveryChangingOperation) {
  const std::string base = random_bytes(300000, 63) + std::string(200000, 'q');
  content_v2::Artifact artifact = make_release(sample_release_files(64, 4096)).artifacts[3];
  artifact.representation.base = identity_of(base);
  int k = 1;
  for (; k <= kMaxOperations; ++k) {
    TempDir dir;
    write_file(dir / "base", base);
    const std::string repair = dir / "data/.qelvo-v2-repair/game-pak-pristine.zst";
    const auto create = [&] {
      auto b = files::open_regular_file(dir / "base");
      return b && create_repair_source_file(artifact, b->fd.get(), repair, 0, {}, 2);
    };
    const bool killed = killed_at(k, [&] { return static_cast<bool>(create()); });
    const std::string when = "killed at operation " + std::to_string(k);
    if (exists_no_follow(repair)) {
      EXPECT_TRUE(check_repair_source(repair, artifact, {})) << when;
    } else {
      EXPECT_TRUE(create()) << when;
    }
    EXPECT_TRUE(check_repair_source(repair, artifact, {})) << when;
    EXPECT_FALSE(exists_no_follow(dir / "data/.qelvo-v2-repair/.game-pak-pristine.zst.qelvo-repair-stage")) << when;
    if (!killed) break;
  }
  EXPECT_GT(k, 5);
}

// In-process: the k-th changing operation fails with `code`; the install must end with a text that
// carries the system error, publish nothing half-written, and be finished by recovery or a new run.
void sweep_errors(platform::FaultAction action, const std::string& os_text) {
  int k = 1;
  for (; k <= kMaxOperations; ++k) {
    TempDir dir;
    const InstallScene scene = make_scene(dir.path(), 65, kSweepPakSize);
    PlainChecks checks;
    platform::fault_arm(k, action);
    const std::string text = run_install(scene, checks);
    platform::fault_disarm();
    const std::string when = "failed operation " + std::to_string(k) + ": " + text;
    if (text.empty()) break;
    EXPECT_NE(text.find(os_text), std::string::npos) << when;
    settle_and_finish(scene, when);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(k, 20);
  EXPECT_LE(k, kMaxOperations);
}

TEST(ErrorSweep, InstallWithEioAtEveryChangingOperation) {
  sweep_errors(platform::FaultAction::Eio, "Input/output error (os error 5)");
}

TEST(ErrorSweep, InstallWithEnospcAtEveryChangingOperation) {
  sweep_errors(platform::FaultAction::Enospc, "No space left on device (os error 28)");
}

TEST(ErrorSweep, RepairSourceCreationWithEioNeverPublishesAPartialFile) {
  const std::string base = random_bytes(300000, 66);
  content_v2::Artifact artifact = make_release(sample_release_files(67, 4096)).artifacts[3];
  artifact.representation.base = identity_of(base);
  int k = 1;
  for (; k <= kMaxOperations; ++k) {
    TempDir dir;
    write_file(dir / "base", base);
    const std::string repair = dir / "r/game-pak-pristine.zst";
    auto b = files::open_regular_file(dir / "base");
    ASSERT_TRUE(b);
    platform::fault_arm(k, platform::FaultAction::Eio);
    auto created = create_repair_source_file(artifact, b->fd.get(), repair, 0, {}, 2);
    platform::fault_disarm();
    if (created) break;
    const std::string text = created.error().text();
    EXPECT_NE(text.find("(os error 5)"), std::string::npos) << k << ": " << text;
    if (exists_no_follow(repair)) {
      EXPECT_TRUE(check_repair_source(repair, artifact, {})) << k << ": " << text;
    } else {
      auto again = files::open_regular_file(dir / "base");
      EXPECT_TRUE(create_repair_source_file(artifact, again->fd.get(), repair, 0, {}, 2)) << k;
    }
  }
  EXPECT_GT(k, 5);
}

}  // namespace
}  // namespace qelvo::install
