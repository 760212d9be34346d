// Client recovery of an interrupted install: the marker's release from the envelope cache, targets
// completed from their stages, the marker removed and the receipt recorded; the clean-up of a
// pending record; and every refusal with the state it leaves.
#include <gtest/gtest.h>

#include <algorithm>

#include "flow_support.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/update/client_recovery.hpp"
#include "platform/tests/named_process.hpp"

namespace qelvo::update {
namespace {

using namespace testing;
using files::TargetId;
using Kind = RecoveryError::Kind;

// A client interrupted after the marker of `release` was written: `installed` targets already
// final, the others at the previous release's files with their stages complete beside them.
void interrupt(FlowScene& s, const BuiltRelease& from, const BuiltRelease& to,
               std::initializer_list<TargetId> installed, bool stages = true) {
  s.client().use_client(from.dir + "/final");
  const std::string root = s.client().client();
  for (TargetId t : files::kTargetIds) {
    const std::string final_file = to.dir + "/final/" + assessment::testing::target_file(t);
    if (std::find(installed.begin(), installed.end(), t) != installed.end()) {
      s.client().take_target(t, to.dir + "/final");
    } else if (stages) {
      fs::copy_file(final_file, install::managed_stage_path(root, t, to.release.manifestSha256));
    }
  }
  auto written = install::write_install_marker(to.release, root);
  ASSERT_TRUE(written) << written.error().text();
  s.client().accept({&from.release, &to.release});
}

TEST(ClientRecovery, NothingToDo) {
  FlowScene s;
  ASSERT_TRUE(recover_client(s.host(), s.env()));
  EXPECT_TRUE(s.host().transitions.empty());
  EXPECT_EQ(s.host().emitted, 0);
}

TEST(ClientRecovery, NoClientSelected) {
  FlowScene s;
  s.host().state.client_root.reset();
  ASSERT_TRUE(recover_client(s.host(), s.env()));
  s.host().state.recovery_required = true;
  auto r = recover_client(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "client recovery is required but no client is selected");
  EXPECT_EQ(s.host().emitted, 0);
}

TEST(ClientRecovery, InterruptedInstallIsCompletedFromItsStages) {
  FlowScene s;
  interrupt(s, world().a1, world().a2, {TargetId::GamePak, TargetId::CryRenderD3d10});
  auto r = recover_client(s.host(), s.env());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(s.client_is(world().a2));
  EXPECT_FALSE(s.marker_present());
  EXPECT_TRUE(exists(s.env().receipt_path));
  EXPECT_EQ(s.host().transitions,
            (std::vector<std::string>{"begin_client_recovery", "clear_pending", "end_client_recovery"}));
  EXPECT_EQ(s.host().emitted, 2);
}

TEST(ClientRecovery, TargetWithoutStageKeepsRecoveryRequired) {
  FlowScene s;
  interrupt(s, world().a1, world().a2, {TargetId::CryRenderD3d10}, /*stages=*/false);
  auto r = recover_client(s.host(), s.env());
  ASSERT_FALSE(r);
  const std::string marker =
      fs::canonical(s.client().client()).string() + "/" + std::string(install::kInstallMarkerName);
  EXPECT_EQ(r.error().text(), "client update stopped after installation began; marker " + marker +
                                  ": unfinished client update cannot recover target GamePak from "
                                  "its target or stage");
  EXPECT_TRUE(s.host().state.recovery_required);
  EXPECT_TRUE(s.marker_present());
}

TEST(ClientRecovery, MarkerOfAnotherReleaseIsRefused) {
  FlowScene s;
  interrupt(s, world().a1, world().a2, {});
  const std::string path = s.client().client() + "/" + std::string(install::kInstallMarkerName);
  std::string bytes = read_file(path);
  const std::string id = world().a2.release.contentReleaseId;
  const auto at = bytes.find(id);
  ASSERT_NE(at, std::string::npos);
  bytes[at + id.size() - 1] = bytes[at + id.size() - 1] == 'x' ? 'y' : 'x';
  write_file(path, bytes);
  auto r = recover_client(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unfinished client update is pinned to a different verified release");
  EXPECT_TRUE(s.host().state.recovery_required);
  EXPECT_TRUE(s.marker_present());
}

TEST(ClientRecovery, ReleaseMissingFromTheCache) {
  FlowScene s;
  interrupt(s, world().a1, world().a2, {});
  fs::remove_all(s.client().data());
  fs::create_directories(s.client().data());
  auto r = recover_client(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Content);
  EXPECT_TRUE(s.host().state.recovery_required);
  EXPECT_TRUE(s.marker_present());
}

TEST(ClientRecovery, PendingCleanupEndsOnceTheMarkerIsGone) {
  FlowScene s;
  s.host().state.recovery_required = true;
  s.host().state.pending = PendingRecovery{s.client().client(), s.host().state.generation};
  ASSERT_TRUE(recover_client(s.host(), s.env()));
  EXPECT_FALSE(s.host().state.pending);
  EXPECT_EQ(s.host().transitions,
            (std::vector<std::string>{"begin_client_recovery", "clear_pending", "end_client_recovery"}));
  EXPECT_EQ(s.host().emitted, 2);
}

TEST(ClientRecovery, Refusals) {
  {
    FlowScene s;
    s.host().state.pending = PendingRecovery{s.client().client(), s.host().state.generation + 1};
    auto r = recover_client(s.host(), s.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the selected client does not match pending recovery cleanup");
    EXPECT_TRUE(s.host().state.recovery_required);
  }
  {
    FlowScene s;
    s.host().state.recovery_required = true;
    auto r = recover_client(s.host(), s.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "client recovery remains required but its install marker is missing");
    EXPECT_EQ(s.host().emitted, 1);
  }
}

std::string marker_path_of(FlowScene& s) {
  return fs::canonical(s.client().client()).string() + "/" +
         std::string(install::kInstallMarkerName);
}

#ifdef QELVO_TEST_HOOKS
// The marker holds other bytes when the recovery comes to remove it (it was read by the marker job
// and by the verification): the targets are final, the marker stays, the record is kept and
// recovery stays required; once the marker is gone the next run ends it through the clean-up.
TEST(ClientRecovery, AMarkerReplacedBeforeItsRemovalLeavesTheCleanupPending) {
  FlowScene s;
  interrupt(s, world().a1, world().a2, {TargetId::GamePak});
  const std::string marker = marker_path_of(s);
  {
    MarkerReads reads([](int n, const std::string& path) {
      if (n == 3) write_file(path, "replaced\n");
    });
    auto r = recover_client(s.host(), s.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "install marker cleanup is still pending at " + marker);
    EXPECT_EQ(reads.count(), 3);
  }
  EXPECT_TRUE(s.client_is(world().a2));
  EXPECT_EQ(read_file(marker), "replaced\n");
  EXPECT_TRUE(s.host().state.recovery_required);
  ASSERT_TRUE(s.host().state.pending);
  EXPECT_EQ(s.host().state.pending->client_root, s.client().client());
  EXPECT_EQ(s.host().state.pending->selection_generation, s.host().state.generation);
  EXPECT_EQ(s.host().transitions, (std::vector<std::string>{"begin_client_recovery", "set_pending",
                                                            "require_client_recovery"}));

  fs::remove(marker);
  s.host().transitions.clear();
  auto again = recover_client(s.host(), s.env());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(s.host().state.pending);
  EXPECT_FALSE(s.host().state.recovery_required);
  EXPECT_EQ(s.host().transitions,
            (std::vector<std::string>{"begin_client_recovery", "clear_pending", "end_client_recovery"}));
}
#endif

// The folder is chosen again (the selection generation goes up) right before each step that
// re-checks it: the text of that step, recovery required, and the events sent before it.
TEST(ClientRecovery, SelectionChangedAtEachCheck) {
  struct Case {
    bool marker;  // a marker to recover; else a pending clean-up
    int step;     // the state step before which the folder is chosen again
    std::string text;
    int emitted;
  };
  const Case cases[] = {
      {false, 2, "the selected client changed before recovery cleanup", 0},
      {false, 3, "the selected client changed during recovery cleanup", 1},
      {true, 2, "the selected client changed before recovery", 1},
      {true, 4, "the selected client changed during recovery", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FlowScene s;
    if (c.marker) {
      interrupt(s, world().a1, world().a2, {});
    } else {
      s.host().state.recovery_required = true;
      s.host().state.pending = PendingRecovery{s.client().client(), s.host().state.generation};
    }
    s.host().change_selection_at_step = c.step;
    auto r = recover_client(s.host(), s.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(s.host().emitted, c.emitted);
    if (!c.marker) {
      // The record stays for the folder it was made for.
      EXPECT_TRUE(s.host().state.pending);
      EXPECT_TRUE(s.host().state.recovery_required);
    } else if (c.step == 2) {
      EXPECT_TRUE(s.host().state.recovery_required);
      EXPECT_TRUE(s.marker_present());
    } else {
      // The recovery itself finished before the last check.
      EXPECT_FALSE(s.marker_present());
      EXPECT_TRUE(s.client_is(world().a2));
    }
  }
}

// While the game runs, the recovery stops at launch.lock with the running-client text: recovery
// stays required and the marker and the stages are untouched.
TEST(ClientRecovery, RefusedWhileTheGameRuns) {
  FlowScene s;
  interrupt(s, world().a1, world().a2, {});
  const std::string marker = marker_path_of(s);
  const std::string marker_bytes = read_file(marker);
  qelvo::testing::TempDir dir;
  qelvo::testing::NamedSleeper game(dir, "velmoran.exe");
  ASSERT_GT(game.pid(), 0);
  auto r = recover_client(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Velmoran is already running; close it before updating or launching again");
  EXPECT_TRUE(s.host().state.recovery_required);
  EXPECT_EQ(read_file(marker), marker_bytes);
  EXPECT_FALSE(s.client_is(world().a2));
  EXPECT_EQ(s.host().transitions,
            (std::vector<std::string>{"begin_client_recovery", "require_client_recovery"}));
}

}  // namespace
}  // namespace qelvo::update
