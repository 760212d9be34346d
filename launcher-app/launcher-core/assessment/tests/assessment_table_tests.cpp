// The assessment's decision table over small client folders made from the release builder's
// pristine client and releases.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "client_fixtures.hpp"
#include "launcher-core/assessment/jobs.hpp"
#include "launcher-core/assessment/test_hooks.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::assessment {
namespace {

using testing::ClientCase;
using testing::world;
using V = AssessmentVerdict;

std::string final_of(const testing::BuiltRelease& r) { return r.dir + "/final"; }

struct TableCase {
  const char* name;
  std::function<void(ClientCase&)> setup;
  V expected;
};

TEST(AssessmentTable, GeneralRouteVerdicts) {
  const auto& w = world();
  const std::string a1 = final_of(w.a1);
  const std::string a2 = final_of(w.a2);
  const std::vector<TableCase> cases{
      {"every target at the required final", [&](ClientCase& c) { c.use_client(a2); }, V::Ready},
      {"pristine client", [](ClientCase&) {}, V::UpdateAvailable},
      {"pristine client without its database",
       [](ClientCase& c) { c.remove_target(TargetId::ClientCompact); }, V::UpdateAvailable},
      {"pristine client with a changed database",
       [](ClientCase& c) { c.modify_target(TargetId::ClientCompact); }, V::UpdateAvailable},
      {"pristine game archive, changed cry-system",
       [](ClientCase& c) { c.modify_target(TargetId::CrySystem); }, V::RepairAvailable},
      {"pristine game archive, cry-system already final",
       [&](ClientCase& c) { c.take_target(TargetId::CrySystem, a2); }, V::RepairAvailable},
      {"direct-update base with the required engine",
       [&](ClientCase& c) {
         c.use_client(a2);
         c.take_target(TargetId::GamePak, a1);
       },
       V::UpdateAvailable},
      {"direct-update base with the pristine engine",
       [&](ClientCase& c) { c.take_target(TargetId::GamePak, a1); }, V::UpdateAvailable},
      {"direct-update base with a changed cry-system",
       [&](ClientCase& c) {
         c.take_target(TargetId::GamePak, a1);
         c.modify_target(TargetId::CrySystem);
       },
       V::RepairAvailable},
      {"the whole older release", [&](ClientCase& c) { c.use_client(a1); }, V::RepairAvailable},
      {"final game archive, changed cry-system",
       [&](ClientCase& c) {
         c.use_client(a2);
         c.modify_target(TargetId::CrySystem);
       },
       V::RepairAvailable},
      {"final game archive, pristine engine",
       [&](ClientCase& c) { c.take_target(TargetId::GamePak, a2); }, V::RepairAvailable},
      {"game archive missing, no repair source",
       [](ClientCase& c) { c.remove_target(TargetId::GamePak); }, V::UnsupportedFiles},
      {"foreign game archive, no repair source",
       [](ClientCase& c) { c.modify_target(TargetId::GamePak); }, V::UnsupportedFiles},
      {"game archive missing, usable repair source",
       [](ClientCase& c) {
         c.remove_target(TargetId::GamePak);
         c.write_repair_source();
       },
       V::RepairAvailable},
      {"foreign game archive, repair source with trailing data",
       [](ClientCase& c) {
         c.modify_target(TargetId::GamePak);
         c.write_repair_source("x");
       },
       V::UnsupportedFiles},
  };
  for (const auto& tc : cases) {
    ClientCase c;
    tc.setup(c);
    auto r = testing::assess(c, w.a2.release);
    ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error();
    EXPECT_EQ(*r, tc.expected) << tc.name;
  }
}

TEST(AssessmentTable, ReleaseThatLeavesTheEngineAtItsBaseOffersAnUpdateToAPristineClient) {
  ClientCase c;
  auto r = testing::assess(c, world().e1.release);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, V::UpdateAvailable);
}

TEST(AssessmentTable, DirectUpdateThatNamesNoArtifactIsNoCandidate) {
  content_v2::VerifiedRelease required = world().a2.release;
  ASSERT_EQ(required.directGamePakUpdates.size(), 1u);
  required.directGamePakUpdates[0].artifactId = "not-an-artifact";
  ClientCase c;
  c.take_target(TargetId::GamePak, final_of(world().a1));
  auto r = testing::assess(c, required);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, V::UnsupportedFiles);
}

TEST(AssessmentTable, InstallMarkerWinsOverEverything) {
  ClientCase c;
  qelvo::testing::write_file(c.client() + "/.qelvo-v2-installing.json", "{}");
  // A target check that fails on its own as well.
  qelvo::testing::write_file(c.path(TargetId::ClientCompact) + "-wal", "");
  auto r = testing::assess(c, world().a2.release);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "client update recovery is required before assessment: " + c.client() +
                           "/.qelvo-v2-installing.json");
}

TEST(AssessmentTable, DatabaseCompanionIsAnErrorNotAVerdict) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    ClientCase c;
    c.use_client(final_of(world().a2));
    const std::string companion = c.path(TargetId::ClientCompact) + suffix;
    qelvo::testing::write_file(companion, "");
    auto r = testing::assess(c, world().a2.release);
    ASSERT_FALSE(r.ok()) << suffix;
    EXPECT_EQ(r.error(), "client compact database is invalid: SQLite has an unmanaged companion "
                         "file: " + companion);
  }
}

TEST(AssessmentTable, GameArchiveThatIsNotSparseFailsBeforeAnyFileIsRead) {
  content_v2::VerifiedRelease required = world().a2.release;
  for (auto& a : required.artifacts) {
    if (a.targetId == TargetId::GamePak) {
      a.representation.kind = content_v2::RepresentationKind::Full;
    }
  }
#ifdef QELVO_TEST_HOOKS
  test_hooks::reset_hash_counts();
#endif
  ClientCase c;
  auto r = testing::assess(c, required);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "required target GamePak uses the wrong delivery method");
#ifdef QELVO_TEST_HOOKS
  for (TargetId t : files::kTargetIds) EXPECT_EQ(test_hooks::hash_count(t), 0u);
#endif
}

TEST(AssessmentTable, ClientFolderWithoutItsFoldersIsAStorageError) {
  ClientCase c;
  std::filesystem::remove_all(c.client() + "/game");
  auto r = testing::assess(c, world().a2.release);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("client update storage failed: ", 0), 0u) << r.error();
}

#ifdef QELVO_TEST_HOOKS
// The running-client check answers "running" from its n-th call on, running `at_nth` first.
class RunningFrom {
 public:
  RunningFrom(int n, std::function<void()> at_nth = {}) {
    test_hooks::set_running_client_check(
        [this, n, at_nth]() -> Status<locks::RunningClientError> {
          if (++calls_ == n && at_nth) {
            at_nth();
            return ok_unit;
          }
          if (!at_nth && calls_ >= n) return err(locks::RunningClientError{});
          return ok_unit;
        });
  }
  ~RunningFrom() { test_hooks::set_running_client_check({}); }

 private:
  int calls_ = 0;
};

TEST(AssessmentTable, ClientStartingDuringTheAssessmentReplacesTheVerdict) {
  ClientCase c;
  c.use_client(final_of(world().a2));
  RunningFrom running(2);  // the first check (start of the route) passes, the closing guard not
  auto r = testing::assess(c, world().a2.release);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Velmoran is already running; close it before updating or launching again");
}

TEST(AssessmentTable, GameArchiveReplacedBeforeTheFinalRecheckReplacesTheVerdict) {
  ClientCase c;
  c.use_client(final_of(world().a2));
  const std::string game_pak = c.path(TargetId::GamePak);
  // The closing guard runs between the decision and the re-check: the archive is swapped for a
  // copy of itself there.
  RunningFrom swap(2, [&] {
    qelvo::testing::write_file(game_pak + ".copy", qelvo::testing::read_file(game_pak));
    std::filesystem::rename(game_pak + ".copy", game_pak);
  });
  auto r = testing::assess(c, world().a2.release);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "prepared target GamePak changed while it was checked");
}
#endif

}  // namespace
}  // namespace qelvo::assessment
