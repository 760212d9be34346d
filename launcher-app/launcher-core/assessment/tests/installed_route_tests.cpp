// The route through the installed release: a client that is exactly an older release the pin still
// vouches for is graded by the difference of the two releases.
#include <gtest/gtest.h>

#include "client_fixtures.hpp"
#include "launcher-core/assessment/installed_release.hpp"
#include "launcher-core/assessment/test_hooks.hpp"
#include "launcher-core/files/test_hooks.hpp"

namespace qelvo::assessment {
namespace {

using testing::BuiltRelease;
using testing::ClientCase;
using testing::world;
using V = AssessmentVerdict;

// The client at `installed`'s finals, assessed once against it (which records its receipt), and the
// pin accepting the releases given.
void install_release(ClientCase& c, const BuiltRelease& installed,
                     const std::vector<const content_v2::VerifiedRelease*>& accepted) {
  c.use_client(installed.dir + "/final");
  c.accept(accepted);
  auto r = testing::assess(c, installed.release);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(*r, V::Ready);
}

std::optional<content_v2::VerifiedRelease> installed_of(const ClientCase& c,
                                                        const content_v2::VerifiedRelease& req) {
  const auto env = c.environment();
  return load_installed_release(req, env.trust_key, env.pin_path, env.receipt_path,
                                env.catalog_text);
}

TEST(InstalledRoute, OlderReleaseWithADirectUpdateIsAnUpdate) {
  const auto& w = world();
#ifdef QELVO_TEST_HOOKS
  files::test_hooks::DriveTimes drive;
  drive.an_hour_later();  // the client's files have long settled when they are hashed
#endif
  ClientCase c;
  install_release(c, w.a1, {&w.a1.release, &w.a2.release});
  auto installed = installed_of(c, w.a2.release);
  ASSERT_TRUE(installed.has_value());
  EXPECT_TRUE(content_v2::same_verified_release(*installed, w.a1.release));
#ifdef QELVO_TEST_HOOKS
  test_hooks::reset_hash_counts();
#endif
  auto r = testing::assess(c, w.a2.release);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, V::UpdateAvailable) << "the general route would call this client a repair";
#ifdef QELVO_TEST_HOOKS
  EXPECT_EQ(test_hooks::hash_count(TargetId::GamePak), 0u) << "the older receipt is reused";
#endif
}

TEST(InstalledRoute, OnlyTheDatabaseChangedBetweenTheReleases) {
  const auto& w = world();
  ClientCase c;
  install_release(c, w.e1, {&w.e1.release, &w.e2.release});
  auto r = testing::assess(c, w.e2.release);
  ASSERT_TRUE(r.ok()) << r.error();
  // The general route would see the game archive at its final and the database not: a repair.
  EXPECT_EQ(*r, V::UpdateAvailable);
}

TEST(InstalledRoute, ClientThatDiffersFromTheOlderReleaseTakesTheGeneralRoute) {
  const auto& w = world();
  for (TargetId t : files::kTargetIds) {
    ClientCase c;
    install_release(c, w.a1, {&w.a1.release, &w.a2.release});
    c.take_target(t, w.pristine_client);
    auto r = testing::assess(c, w.a2.release);
    ASSERT_TRUE(r.ok()) << r.error();
    // Pristine pieces in an older client: the general route's repair (or, with the pristine game
    // archive and an older engine, a repair as well).
    EXPECT_EQ(*r, V::RepairAvailable) << files::target_id_json(t);
  }
}

TEST(InstalledRoute, PinThatDoesNotNameTheRequiredReleaseGivesNoInstalledRelease) {
  const auto& w = world();
  ClientCase c;
  install_release(c, w.a1, {&w.a1.release});
  EXPECT_FALSE(installed_of(c, w.a2.release).has_value());
  auto r = testing::assess(c, w.a2.release);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, V::RepairAvailable);
}

TEST(InstalledRoute, ReceiptOfTheSameOrANewerSequenceGivesNoInstalledRelease) {
  const auto& w = world();
  ClientCase c;
  install_release(c, w.a2, {&w.a1.release, &w.a2.release});
  EXPECT_FALSE(installed_of(c, w.a2.release).has_value());
  EXPECT_FALSE(installed_of(c, w.a1.release).has_value());
}

TEST(InstalledRoute, NoPinOrAnotherKeyGivesNoInstalledRelease) {
  const auto& w = world();
  ClientCase c;
  c.use_client(w.a1.dir + "/final");
  ASSERT_TRUE(testing::assess(c, w.a1.release).ok());
  EXPECT_FALSE(installed_of(c, w.a2.release).has_value());
  c.accept({&w.a1.release, &w.a2.release});
  ASSERT_TRUE(installed_of(c, w.a2.release).has_value());
  auto other = c.environment();
  other.trust_key.keySha256 = std::string(64, '0');
  EXPECT_FALSE(load_installed_release(w.a2.release, other.trust_key, other.pin_path,
                                      other.receipt_path, other.catalog_text)
                   .has_value());
}

}  // namespace
}  // namespace qelvo::assessment
