// Target verification for client recovery: targets at their finals, or verified stages moved over
// their targets.
#include "launcher-core/assessment/recovery_verification.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "client_fixtures.hpp"
#include "launcher-core/assessment/target_verification.hpp"
#include "launcher-core/assessment/test_hooks.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/managed_targets.hpp"

namespace qelvo::assessment {
namespace {

using testing::ClientCase;
using testing::world;

struct Step {
  std::string operation;
  std::string target;
  std::uint64_t completed;
  std::uint64_t total;
};

install::InstallMarker marker_for(const ClientCase& c) {
  auto m = install::build_install_marker(world().a2.release, c.client());
  EXPECT_TRUE(m.ok());
  return *m;
}

std::string stage_of(const ClientCase& c, TargetId t) {
  return install::managed_stage_path(c.client(), t, world().a2.release.manifestSha256);
}

TEST(RecoveryVerification, FinalTargetsAreHeldWithStepEventsInRecoveryOrder) {
  ClientCase c;
  c.use_client(world().a2.dir + "/final");
  std::vector<Step> steps;
  auto r = verify_managed_targets(
      c.client(), marker_for(c),
      [&](std::string_view op, std::string_view t, std::uint64_t done, std::uint64_t total) {
        steps.push_back(Step{std::string(op), std::string(t), done, total});
      });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->size(), 4u);
  std::vector<std::string> step_events;
  for (const auto& s : steps) {
    EXPECT_EQ(s.operation, "install-" + s.target);
    if (s.total == 4) step_events.push_back(s.target + " " + std::to_string(s.completed));
  }
  EXPECT_EQ(step_events, (std::vector<std::string>{"game-pak 0", "cry-render-d3d10 1",
                                                   "cry-system 2", "client-compact 3"}));
}

TEST(RecoveryVerification, VerifiedStageReplacesAStaleTarget) {
  ClientCase c;
  c.use_client(world().a2.dir + "/final");
  std::filesystem::rename(c.path(TargetId::CrySystem), stage_of(c, TargetId::CrySystem));
  qelvo::testing::write_file(c.path(TargetId::CrySystem), "stale");
  auto r = verify_managed_targets(c.client(), marker_for(c), {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(stage_of(c, TargetId::CrySystem)));
  EXPECT_EQ(r->at(TargetId::CrySystem).path, c.path(TargetId::CrySystem));
}

TEST(RecoveryVerification, NeitherTargetNorStageIsAnError) {
  ClientCase c;
  c.use_client(world().a2.dir + "/final");
  c.modify_target(TargetId::CrySystem);
  auto r = verify_managed_targets(c.client(), marker_for(c), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "unfinished client update cannot recover target CrySystem from its target or stage");
}

TEST(RecoveryVerification, StageOutsideTheTargetsFolderIsNotMoved) {
  ClientCase c;
  c.use_client(world().a2.dir + "/final");
  const std::string elsewhere = c.data() + "/crysystem.dll.stage";
  std::filesystem::copy_file(c.path(TargetId::CrySystem), elsewhere);
  std::array<FileIdentity, 1> candidates{marker_for(c).targets[2].final};
  auto stage = verify_target_file(TargetId::CrySystem, elsewhere, candidates,
                                  VerificationMode::Install, {});
  ASSERT_TRUE(stage.ok() && stage->matched());
  auto r = verify_target_at_path(std::move(*stage->file), c.client(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "client update storage failed: launcher content path is redirected "
                              "or unsafe: " + elsewhere);
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
}

#ifdef QELVO_TEST_HOOKS
TEST(RecoveryVerification, RunningClientStopsThePublication) {
  ClientCase c;
  c.use_client(world().a2.dir + "/final");
  std::filesystem::rename(c.path(TargetId::CrySystem), stage_of(c, TargetId::CrySystem));
  test_hooks::set_running_client_check(
      []() -> Status<locks::RunningClientError> { return err(locks::RunningClientError{}); });
  auto r = verify_managed_targets(c.client(), marker_for(c), {});
  test_hooks::set_running_client_check({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "Velmoran is already running; close it before updating or launching again");
  EXPECT_TRUE(std::filesystem::exists(stage_of(c, TargetId::CrySystem)));
  EXPECT_FALSE(std::filesystem::exists(c.path(TargetId::CrySystem)));
}
#endif

}  // namespace
}  // namespace qelvo::assessment
