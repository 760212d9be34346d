// The preparation checks: blob plan, repair-source location and conflicts, blob paths, size sums,
// free space and leftovers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher-core/install/blob_plan.hpp"
#include "launcher-core/install/preparation_checks.hpp"
#include "launcher-core/install/repair_location.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

// All three updates carry the current identity, so that alone does not decide the choice: the
// "z-none" entry at index 0 is passed over, and of the two "d-pak" entries the earlier one in the
// release's list wins.
TEST(BlobPlan, DirectUpdateForTheCurrentGamePakFirstInReleaseOrder) {
  auto release = make_release(sample_release_files(71, 4096));
  const files::FileIdentity current = identity_of("current game_pak");
  content_v2::DirectGamePakUpdate unknown{"z-none", 1, current, identity_of("blob-unknown")};
  content_v2::DirectGamePakUpdate first{"d-pak", 2, current, identity_of("blob-first")};
  content_v2::DirectGamePakUpdate second{"d-pak", 3, current, identity_of("blob-second")};
  release.directGamePakUpdates = {unknown, first, second};
  const BlobPlan plan = plan_target_blobs(release, current);
  ASSERT_EQ(plan.entries.size(), 4u);
  // The index counts positions in directGamePakUpdates, passed-over entries included, hence 1 and
  // not 0.
  EXPECT_EQ(plan.direct_update, std::optional<std::size_t>(1));
  // Entry 3 stands for the game pak: the chosen update's blob replaces the artifact's own there,
  // while entry 0 keeps the blob of its representation.
  EXPECT_EQ(plan.entries[3].blob, identity_of("blob-first"));
  EXPECT_EQ(plan.entries[0].blob, release.artifacts[0].representation.blob);
  // With an identity that no update carries, or with none at all, the plan falls back to the full
  // blob of the artifact.
  const BlobPlan none = plan_target_blobs(release, identity_of("other"));
  EXPECT_FALSE(none.direct_update);
  EXPECT_EQ(none.entries[3].blob, release.artifacts[3].representation.blob);
  EXPECT_FALSE(plan_target_blobs(release, std::nullopt).direct_update);
}

TEST(RepairLocation, OutsideTheClientPassesInsideIsRefused) {
  TempDir dir;
  make_client_folders(dir / "Client");
  ::mkdir((dir / "data").c_str(), 0755);
  // The repair folder does not exist yet: the data root is enough.
  auto path = inspect_repair_source(dir / "Client", dir / "data");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(path.value(), dir / "data/.qelvo-v2-repair/game-pak-pristine.zst");
  EXPECT_TRUE(check_repair_source_paths(dir / "Client", dir / "data"));
  // A data root inside the client, also in other letter case, or reached through a link.
  const std::string inside = dir / "client/data/.qelvo-v2-repair/game-pak-pristine.zst";
  // No folder "client" was made, only "Client", so the refusal has to come from comparing the path
  // texts without regard to case. The error keeps the caller's spelling.
  auto lexical = check_repair_source_paths(dir / "Client", dir / "client/data");
  ASSERT_FALSE(lexical);
  EXPECT_EQ(lexical.error().text(),
            "repair-source path conflicts with a managed client or verified blob path: " + inside);
  // The text of dir/via shares no client prefix, so only resolving the link on disk can reveal
  // that the data root lies inside the client.
  ASSERT_EQ(::symlink((dir / "Client").c_str(), (dir / "via").c_str()), 0);
  auto through_link = inspect_repair_source(dir / "Client", dir / "via");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind(), TargetPreparationError::Kind::RepairPathConflict);
  // A blob stored at the repair-source path (other letter case) and a hard-linked lock.
  const std::string repair = path.value();
  // Neither path exists on disk yet, so this too is a comparison of names; the error names the
  // repair path, not the blob's spelling.
  auto blob_there = check_repair_source_conflicts(repair, dir / "Client",
                                                  {dir / "data/.QELVO-v2-repair/game-pak-pristine.zst"});
  ASSERT_FALSE(blob_there);
  EXPECT_EQ(blob_there.error().text(),
            "repair-source path conflicts with a managed client or verified blob path: " + repair);
  ::mkdir((dir / "data/.qelvo-v2-repair").c_str(), 0755);
  write_file(dir / "data/.qelvo-v2-repair/.game-pak-pristine.zst.qelvo-repair.lock", "");
  // A lock file with a single name is accepted. The second hard link is the only change before the
  // next probe, so the refusal there is due to it.
  EXPECT_TRUE(probe_repair_source_location(repair, dir / "Client", {}));
  ::link((dir / "data/.qelvo-v2-repair/.game-pak-pristine.zst.qelvo-repair.lock").c_str(),
         (dir / "second").c_str());
  auto linked = probe_repair_source_location(repair, dir / "Client", {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), TargetPreparationError::Kind::RepairPathConflict);
  // A parent step in the path is refused as a storage failure, not as a conflict.
  EXPECT_EQ(repair_source_paths("a/../b").error().text(),
            "target preparation storage failed: launcher content path is redirected or unsafe: a/../b");
}

TEST(PreparationChecks, BlobPathsSizesAndSpace) {
  TempDir dir;
  make_client_folders(dir / "client");
  ::mkdir((dir / "cache").c_str(), 0755);
  // The blob file itself need not exist: only its folder was made.
  EXPECT_TRUE(check_prepared_blob_paths({{TargetId::GamePak, dir / "cache/pak"}}, dir / "client"));
  // Both blobs lie inside the client, one in other letter case, but a single error comes back,
  // naming CrySystem.
  auto inside = check_prepared_blob_paths(
      {{TargetId::CrySystem, dir / "CLIENT/bin32/x"}, {TargetId::GamePak, dir / "client/y"}}, dir / "client");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().text(), "verified blob path for CrySystem conflicts with the managed client namespace: " +
                                       (dir / "CLIENT/bin32/x"));
  const auto release = make_release(sample_release_files(72, 4096));
  // The manifest's SHA-256 is part of the stage name, so releases with different manifests get
  // different stages in the client folder.
  EXPECT_EQ(game_pak_stage_path(dir / "client", release).value(),
            dir / "client/.game_pak.qelvo-v2-" + release.manifestSha256 + "-stage");
  EXPECT_EQ(checked_size_sum(1, 2).value(), 3u);
  // Unsigned addition would wrap to 0 here and make a huge need look like none, so the sum must
  // report an error.
  EXPECT_EQ(checked_size_sum(UINT64_MAX, 1).error().text(), "target preparation size arithmetic overflowed");
  // A need of 0 bytes passes even for a path whose folders do not exist.
  EXPECT_TRUE(check_free_space("/nonexistent-volume-path/x", 0));
  EXPECT_TRUE(check_free_space(dir / "client", 1));
  auto full = check_free_space(dir / "client", UINT64_MAX);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), TargetPreparationError::Kind::InsufficientSpace);
  // rfind with position 0 tests for a prefix; the free amount that follows "have " differs between
  // machines.
  EXPECT_EQ(full.error().text().rfind("not enough free disk space for target preparation: need 18446744073709551615, have ", 0), 0u);
  // None of a, b and c exists, so the search climbs three levels to the client folder.
  auto ancestor = nearest_existing_ancestor(dir / "client/a/b/c");
  EXPECT_EQ(ancestor.value(), dir / "client");
  // The client folder was made inside the temporary folder, so both must report the same volume.
  EXPECT_EQ(volume_serial_of(dir / "client").value(), volume_serial_of(dir.path()).value());
}

}  // namespace
}  // namespace qelvo::install
