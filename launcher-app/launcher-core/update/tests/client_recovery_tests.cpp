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

}  // namespace
}  // namespace qelvo::update
