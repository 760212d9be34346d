// The runtime's entry points: the whole assessment with the executable check and launch.lock, and
// the managed update's assessment.
#include "launcher-core/assessment/jobs.hpp"

#include <gtest/gtest.h>

#include "client_fixtures.hpp"

namespace qelvo::assessment {
namespace {

using testing::ClientCase;
using testing::EventLog;
using testing::world;

const FileIdentity& game_blob(const content_v2::VerifiedRelease& r) {
  for (const auto& a : r.artifacts) {
    if (a.targetId == TargetId::GamePak) return a.representation.blob;
  }
  throw std::logic_error("no game-pak artifact");
}

TEST(AssessClient, PristineClientIsAssessedAndLaunchLockReleased) {
  ClientCase c;
  EventLog log;
  auto r = assess_client(c.environment(), c.client(), world().a2.release, log.sink());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, AssessmentVerdict::UpdateAvailable);
  EXPECT_GT(log.count("game-pak"), 0u);
  EXPECT_TRUE(locks::take_launch_lock(c.data()).ok());
}

TEST(AssessClient, HeldLaunchLockIsRefused) {
  ClientCase c;
  auto held = locks::take_launch_lock(c.data());
  ASSERT_TRUE(held.ok());
  auto r = assess_client(c.environment(), c.client(), world().a2.release, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "another launch is already in progress");
}

TEST(AssessClient, ForeignExecutableStopsBeforeLaunchLock) {
  ClientCase c;
  qelvo::testing::write_file(c.client() + "/bin32/velmoran.exe", "another game");
  auto held = locks::take_launch_lock(c.data());  // would refuse if it were asked
  ASSERT_TRUE(held.ok());
  auto r = assess_client(c.environment(), c.client(), world().a2.release, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("the selected Velmoran executable is not r208022 (SHA-256 ", 0), 0u)
      << r.error();
}

TEST(ManagedAssessment, DirectUpdateBaseIsHandedOverWithLaunchLock) {
  ClientCase c;
  c.take_target(TargetId::GamePak, world().a1.dir + "/final");
  auto lock = locks::take_launch_lock(c.data());
  ASSERT_TRUE(lock.ok());
  auto r = managed_assessment_job(c.environment(), world().a2.release, c.client(), {}, {},
                                  std::move(*lock));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->assessment.verdict, AssessmentVerdict::UpdateAvailable);
  ASSERT_TRUE(r->assessment.game_archive.has_value());
  EXPECT_EQ(r->assessment.game_archive->target, TargetId::GamePak);
  ASSERT_EQ(r->assessment.blobs.size(), 4u);
  ASSERT_EQ(world().a2.release.directGamePakUpdates.size(), 1u);
  for (const auto& planned : r->assessment.blobs) {
    if (planned.target == TargetId::GamePak) {
      EXPECT_EQ(planned.blob, world().a2.release.directGamePakUpdates[0].blob);
    }
  }
  EXPECT_TRUE(r->launch_lock.held());
  EXPECT_FALSE(locks::take_launch_lock(c.data()).ok());
}

TEST(ManagedAssessment, ForwardsEveryHashingStep) {
  ClientCase c;
  auto lock = locks::take_launch_lock(c.data());
  ASSERT_TRUE(lock.ok());
  std::size_t events = 0;
  std::size_t steps = 0;
  auto r = managed_assessment_job(
      c.environment(), world().a2.release, c.client(),
      [&](const VerificationProgressEvent&) { ++events; },
      [&](std::string_view, std::string_view, std::uint64_t, std::uint64_t) { ++steps; },
      std::move(*lock));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->assessment.game_archive.has_value());
  for (const auto& planned : r->assessment.blobs) {
    if (planned.target == TargetId::GamePak) {
      EXPECT_EQ(planned.blob, game_blob(world().a2.release));
    }
  }
  EXPECT_GE(steps, events);
  EXPECT_GT(events, 0u);
}

TEST(ManagedAssessment, ErrorReleasesLaunchLock) {
  ClientCase c;
  qelvo::testing::write_file(c.client() + "/.qelvo-v2-installing.json", "x");
  auto lock = locks::take_launch_lock(c.data());
  ASSERT_TRUE(lock.ok());
  auto r = managed_assessment_job(c.environment(), world().a2.release, c.client(), {}, {},
                                  std::move(*lock));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ClientAssessmentError::Kind::UpdateRecoveryRequired);
  EXPECT_TRUE(locks::take_launch_lock(c.data()).ok());
}

}  // namespace
}  // namespace qelvo::assessment
