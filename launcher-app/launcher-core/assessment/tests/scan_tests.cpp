// The scan before launch: all four targets exactly final, held open with launch.lock.
#include "launcher-core/assessment/scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "client_fixtures.hpp"
#include "launcher-core/assessment/test_hooks.hpp"
#include "launcher-core/files/test_hooks.hpp"

namespace qelvo::assessment {
namespace {

using testing::ClientCase;
using testing::world;

Result<install::VerifiedClient, ClientAssessmentError> scan(const ClientCase& c,
                                                            const content_v2::VerifiedRelease& r) {
  auto lock = locks::take_launch_lock(c.data());
  EXPECT_TRUE(lock.ok());
  return scan_client_job(r, c.client(), std::move(*lock), c.environment().receipt_path, {});
}

bool launch_lock_free(const ClientCase& c) { return locks::take_launch_lock(c.data()).ok(); }

TEST(Scan, FinalClientIsHeldWithLaunchLock) {
#ifdef QELVO_TEST_HOOKS
  files::test_hooks::DriveTimes drive;
  drive.an_hour_later();  // the client's files have long settled when they are hashed
#endif
  ClientCase c;
  c.use_client(world().a2.dir + "/final");
  {
    auto record = scan(c, world().a2.release);
    ASSERT_TRUE(record.ok()) << record.error().text();
    EXPECT_EQ(record->targets.size(), 4u);
    EXPECT_EQ(record->client_root, c.client());
    EXPECT_EQ(record->binding, install::ReleaseBinding::of(world().a2.release));
    EXPECT_TRUE(record->launch_lock.held());
    EXPECT_FALSE(launch_lock_free(c));
  }
  EXPECT_TRUE(launch_lock_free(c));
#ifdef QELVO_TEST_HOOKS
  test_hooks::reset_hash_counts();
  ASSERT_TRUE(scan(c, world().a2.release).ok());
  EXPECT_EQ(test_hooks::hash_count(TargetId::GamePak), 0u) << "the receipt stands in";
  EXPECT_EQ(test_hooks::hash_count(TargetId::CrySystem), 1u);
#endif
}

#ifdef QELVO_TEST_HOOKS
// On a drive of the FAT family, a same-size rewrite of the game archive within the tick after the
// scan that recorded its receipt leaves every field of its stamp as it was; the next scan, an hour
// later, must still hash it and refuse it.
TEST(Scan, ARewriteWithinATickOfTheReceiptIsHashedAndRefused) {
  const files::FileSystemTime written{1'700'000'000, 0};
  files::test_hooks::DriveTimes drive;
  drive.fat_stamps();
  ClientCase c;
  c.use_client(world().a2.dir + "/final");
  c.set_modified(TargetId::GamePak, written);
  drive.clock_at({written.seconds + 1, 0});
  ASSERT_TRUE(scan(c, world().a2.release).ok());
  c.rewrite_in_place(TargetId::GamePak, written);
  drive.clock_at({written.seconds + 3600, 0});
  test_hooks::reset_hash_counts();
  auto record = scan(c, world().a2.release);
  EXPECT_EQ(test_hooks::hash_count(TargetId::GamePak), 1u);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().kind(), ClientAssessmentError::Kind::InstalledTargetMismatch);
  EXPECT_TRUE(launch_lock_free(c));
}
#endif

TEST(Scan, TargetAtItsBaseIsAMismatchAndReleasesTheLock) {
  ClientCase c;
  c.use_client(world().a2.dir + "/final");
  c.take_target(TargetId::CrySystem, world().pristine_client);
  auto record = scan(c, world().a2.release);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().kind(), ClientAssessmentError::Kind::InstalledTargetMismatch);
  EXPECT_EQ(record.error().text(), "installed target CrySystem does not match the signed release");
  EXPECT_TRUE(launch_lock_free(c));
}

TEST(Scan, InstallMarkerWinsOverAMismatch) {
  ClientCase c;  // pristine: client-compact already differs
  qelvo::testing::write_file(c.client() + "/.qelvo-v2-installing.json", "x");
  auto record = scan(c, world().a2.release);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().kind(), ClientAssessmentError::Kind::UpdateRecoveryRequired);
  EXPECT_TRUE(launch_lock_free(c));
}

#ifdef QELVO_TEST_HOOKS
TEST(Scan, TargetReplacedBeforeTheConfirmationFailsIt) {
  ClientCase c;
  c.use_client(world().a2.dir + "/final");
  const std::string target = c.path(TargetId::CrySystem);
  int opens = 0;
  // Opened to hash, re-opened by the verification, re-opened by the confirmation: the file is
  // swapped for a copy just before the third.
  files::test_hooks::set_before_open([&](const std::string& path) {
    if (path != target || ++opens != 3) return;
    std::filesystem::copy_file(path, path + ".copy");
    std::filesystem::rename(path + ".copy", path);
  });
  auto record = scan(c, world().a2.release);
  files::test_hooks::set_before_open({});
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().kind(), ClientAssessmentError::Kind::ClientUpdate);
  EXPECT_EQ(opens, 3);
  EXPECT_TRUE(launch_lock_free(c));
}

TEST(Scan, NonSparseGameArchiveFailsBeforeAnyFileIsOpened) {
  content_v2::VerifiedRelease required = world().a2.release;
  for (auto& a : required.artifacts) {
    if (a.targetId == TargetId::GamePak) a.representation.kind = content_v2::RepresentationKind::Full;
  }
  ClientCase c;
  c.use_client(world().a2.dir + "/final");
  int opens = 0;
  files::test_hooks::set_before_open([&](const std::string&) { ++opens; });
  auto record = scan(c, required);
  files::test_hooks::set_before_open({});
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().text(), "required target GamePak uses the wrong delivery method");
  EXPECT_EQ(opens, 0);
  EXPECT_TRUE(launch_lock_free(c));
}
#endif

}  // namespace
}  // namespace qelvo::assessment
