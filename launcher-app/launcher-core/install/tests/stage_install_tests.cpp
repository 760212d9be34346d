// Stage copies, the install pass, the receipt and the unchanged-client checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "launcher-core/install/client_checks.hpp"
#include "launcher-core/install/game_pak_receipt.hpp"
#include "launcher-core/install/install_pass.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/stage_copy.hpp"
#include "flow.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

class StageInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { scene = make_scene(dir.path(), 51, 200000); }
  const content_v2::Artifact& artifact(TargetId t) const {
    return scene.release.artifacts[static_cast<std::size_t>(t)];
  }
  std::string stage_of(TargetId t) const {
    return managed_stage_path(scene.root, t, scene.release.manifestSha256);
  }
  TempDir dir;
  InstallScene scene;
  PlainChecks checks;
};

TEST_F(StageInstallTest, WholeInstallReachesTheReleaseAndLeavesNoSideFiles) {
  ASSERT_EQ(run_install(scene, checks), "");
  EXPECT_EQ(client_state(scene), "new");
  EXPECT_TRUE(ensure_no_install_marker(scene.root));
  for (TargetId t : kTargetIds) EXPECT_FALSE(exists_no_follow(stage_of(t)));
  EXPECT_TRUE(exists_no_follow(scene.receipt));
  EXPECT_EQ(run_recovery(scene, checks),
            "there is no unfinished client update to recover: " + install_marker_path(scene.root));
}

TEST_F(StageInstallTest, StageCopyRefusesWrongBlobsAndReusesMatchingStages) {
  const TargetId t = TargetId::CrySystem;
  VerifiedBlob blob = scene.blobs.at(t);
  auto first = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), blob, checks, {});
  ASSERT_TRUE(first) << first.error().text();
  struct stat before;
  ASSERT_EQ(::stat(stage_of(t).c_str(), &before), 0);
  auto reused = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), blob, checks, {});
  ASSERT_TRUE(reused);
  struct stat after;
  ASSERT_EQ(::stat(stage_of(t).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // taken as it was, not copied again
  // A mismatching leftover is removed and replaced by a fresh copy.
  ::unlink(stage_of(t).c_str());
  write_file(stage_of(t), "leftover");
  ASSERT_TRUE(open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), blob, checks, {}));
  EXPECT_EQ(read_file(stage_of(t)), scene.files.system);
  // The blob changed on disk after its check: the copy's verification refuses it.
  ::unlink(stage_of(t).c_str());
  std::string changed = scene.files.system;
  changed[3] ^= 1;
  write_file(blob.path, changed);
  auto mismatch = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), blob, checks, {});
  EXPECT_EQ(mismatch.error().text(), "required full file CrySystem does not match the signed release");
  auto wrong_id = blob;
  wrong_id.identity.size += 1;
  EXPECT_EQ(open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), wrong_id, checks, {})
                .error()
                .text(),
            "required full file CrySystem does not match the signed release");
  EXPECT_EQ(open_target_stage(scene.root, scene.release.manifestSha256, artifact(TargetId::GamePak),
                              scene.blobs.at(TargetId::GamePak), checks, {})
                .error()
                .text(),
            "required target GamePak uses the wrong delivery method");
  ::mkdir(stage_of(t).c_str(), 0755);
  auto folder = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t),
                                  scene.blobs.at(TargetId::CrySystem), checks, {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ClientUpdateError::Kind::Storage);
  EXPECT_TRUE(exists_no_follow(stage_of(t)));
}

TEST_F(StageInstallTest, CopyIntoStageChecksTheExactLength) {
  write_file(dir / "src", "12345");
  const auto copy = [&](std::uint64_t size) {
    ::unlink((dir / "stage").c_str());
    platform::UniqueFd src(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
    auto r = copy_into_stage(TargetId::CrySystem, std::move(src), dir / "stage", size);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(copy(5), "ok");
  EXPECT_EQ(read_file(dir / "stage"), "12345");
  EXPECT_EQ(copy(4), "prepared target CrySystem does not match the signed release");
  EXPECT_EQ(copy(6), "prepared target CrySystem does not match the signed release");
  platform::UniqueFd src(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
  auto taken = copy_into_stage(TargetId::CrySystem, std::move(src), dir / "stage", 5);
  EXPECT_EQ(taken.error().text(), "client update storage failed: launcher content I/O failed: File exists (os error 17)");
}

TEST_F(StageInstallTest, InstallPassOrderProgressAndHeldChecks) {
  PreparedTargets prepared;
  for (TargetId t : {TargetId::ClientCompact, TargetId::CryRenderD3d10, TargetId::CrySystem}) {
    auto stage = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), scene.blobs.at(t), checks, {});
    ASSERT_TRUE(stage);
    prepared[t] = PreparedTarget{PreparedTarget::Kind::Stage, std::move(stage.value())};
  }
  std::vector<std::string> steps;
  ProgressSink progress = [&](std::string_view op, std::string_view target, std::uint64_t done, std::uint64_t total) {
    if (total == 4) steps.push_back(std::string(op) + " " + std::string(target) + " " + std::to_string(done));
  };
  PreparedTargets missing_pak = std::move(prepared);
  auto missing = verify_fixed_targets(scene.root, missing_pak, checks, progress);
  EXPECT_EQ(missing.error().text(), "prepared target GamePak is missing");
  EXPECT_EQ(steps, (std::vector<std::string>{"install-game-pak game-pak 0"}));
  // A held file that changed after it was verified is refused.
  write_file(managed_target_path(scene.root, TargetId::GamePak), scene.files.game_pak.target);
  auto held = checks.verify_target_file(TargetId::GamePak, managed_target_path(scene.root, TargetId::GamePak),
                                        identity_of(scene.files.game_pak.target), {});
  ASSERT_TRUE(held && held->has_value());
  missing_pak[TargetId::GamePak] = PreparedTarget{PreparedTarget::Kind::Held, std::move(**held)};
  steps.clear();
  auto installed = verify_fixed_targets(scene.root, missing_pak, checks, progress);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(steps, (std::vector<std::string>{"install-game-pak game-pak 0", "install-cry-render-d3d10 cry-render-d3d10 1",
                                             "install-cry-system cry-system 2",
                                             "install-client-compact client-compact 3"}));
  EXPECT_EQ(client_state(scene), "new");
  // The held small file: re-hashed, database-checked, left at offset 0.
  VerifiedTargetFile& compact = installed->at(TargetId::ClientCompact);
  EXPECT_TRUE(install_staged_target(compact, checks, {}));
  EXPECT_EQ(::lseek(compact.file.get(), 0, SEEK_CUR), 0);
  checks.database_failure = "file is not a database";
  EXPECT_EQ(install_staged_target(compact, checks, {}).error().text(),
            "client compact database is invalid: file is not a database");
  checks.database_failure.reset();
  compact.identity.sha256 = std::string(64, '0');
  EXPECT_EQ(install_staged_target(compact, checks, {}).error().text(),
            "prepared target ClientCompact does not match the signed release");
  ::unlink(managed_target_path(scene.root, TargetId::CrySystem).c_str());
  write_file(managed_target_path(scene.root, TargetId::CrySystem), scene.files.system);
  EXPECT_EQ(install_staged_target(installed->at(TargetId::CrySystem), checks, {}).error().text(),
            "prepared target CrySystem changed while it was checked");
}

TEST_F(StageInstallTest, ReceiptRulesAndUnchangedClient) {
  ASSERT_EQ(run_install(scene, checks), "");
  const auto verify_all = [&] {
    VerifiedTargets held;
    for (TargetId t : kTargetIds) {
      auto f = checks.verify_target_file(t, managed_target_path(scene.root, t), artifact(t).final, {});
      EXPECT_TRUE(f && f->has_value());
      held.emplace(t, std::move(**f));
    }
    return VerifiedClient{scene.root, ReleaseBinding::of(scene.release), std::move(held), {}, {}};
  };
  VerifiedClient record = verify_all();
  EXPECT_TRUE(check_client_unchanged(record, checks));
  EXPECT_TRUE(reconfirm_verified_client(record, checks));
  auto other = scene.release;
  other.sequence += 1;
  EXPECT_EQ(record_game_pak_receipt(record, other, scene.root, scene.receipt, checks).error().text(),
            "unfinished client update is pinned to a different verified release");
  checks.receipt_outcome = ReceiptOutcome{ReceiptOutcome::Kind::Invalid, {}};
  EXPECT_EQ(record_game_pak_receipt(record, scene.release, scene.root, scene.receipt, checks).error().text(),
            "client verification receipt could not be recorded: the game archive verification receipt is invalid");
  checks.receipt_outcome = ReceiptOutcome{ReceiptOutcome::Kind::Failed, "disk"};
  EXPECT_EQ(record_game_pak_receipt(record, scene.release, scene.root, scene.receipt, checks).error().text(),
            "client verification receipt could not be recorded: the game archive verification receipt could "
            "not be accessed: disk");
  checks.receipt_outcome.reset();
  VerifiedClient no_pak = verify_all();
  no_pak.targets.erase(TargetId::GamePak);
  EXPECT_EQ(record_game_pak_receipt(no_pak, scene.release, scene.root, scene.receipt, checks).error().text(),
            "prepared target GamePak is missing");
  auto missing = check_client_unchanged(no_pak, checks);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().client_update->text(), "prepared target GamePak is missing");
  // A changed game archive: the check names it; with a marker appearing, the marker wins.
  write_file(managed_target_path(scene.root, TargetId::GamePak), scene.files.game_pak.target);
  auto changed = check_client_unchanged(record, checks);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().client_update->text(), "prepared target GamePak changed while it was checked");
  EXPECT_EQ(record_game_pak_receipt(record, scene.release, scene.root, scene.receipt, checks).error().text(),
            "prepared target GamePak changed while it was checked");
  write_file(install_marker_path(scene.root), "{}");
  auto marker = check_client_unchanged(record, checks);
  ASSERT_FALSE(marker);
  EXPECT_EQ(marker.error().kind, ClientChangedError::Kind::UnfinishedInstall);
  EXPECT_FALSE(reconfirm_verified_client(record, checks));
}

TEST_F(StageInstallTest, ReceiptIsDeletedWhenTheArchiveChangesWhileItIsWritten) {
  ASSERT_EQ(run_install(scene, checks), "");
  ::unlink(scene.receipt.c_str());
  class ChangingChecks : public PlainChecks {
   public:
    std::string path, bytes;
    ReceiptOutcome record_verification_receipt(const std::string& receipt, const content_v2::VerifiedRelease& r,
                                               const std::string& root, const files::FileIdentity& id,
                                               const files::FileChangeStamp& stamp) override {
      auto outcome = PlainChecks::record_verification_receipt(receipt, r, root, id, stamp);
      ::unlink(path.c_str());
      write_file(path, bytes);
      return outcome;
    }
  } changing;
  changing.path = managed_target_path(scene.root, TargetId::GamePak);
  changing.bytes = scene.files.game_pak.target;
  auto f = changing.verify_target_file(TargetId::GamePak, changing.path, artifact(TargetId::GamePak).final, {});
  ASSERT_TRUE(f && f->has_value());
  VerifiedTargets held;
  held.emplace(TargetId::GamePak, std::move(**f));
  VerifiedClient record{scene.root, ReleaseBinding::of(scene.release), std::move(held), {}, {}};
  auto r = record_game_pak_receipt(record, scene.release, scene.root, scene.receipt, changing);
  EXPECT_EQ(r.error().text(), "prepared target GamePak changed while it was checked");
  EXPECT_FALSE(exists_no_follow(scene.receipt));
}

TEST_F(StageInstallTest, ExecutableCheck) {
  write_file(dir / "velmoran.exe", "exe-content");
  platform::UniqueFd fd(::open((dir / "velmoran.exe").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  VerifiedExecutable exe{dir / "velmoran.exe", static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec, {st.st_dev, st.st_ino}, std::move(fd)};
  EXPECT_TRUE(ensure_path_names_verified_file(exe));
  ::rename((dir / "velmoran.exe").c_str(), (dir / "old.exe").c_str());
  write_file(dir / "velmoran.exe", "exe-contenX");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, (dir / "velmoran.exe").c_str(), times, 0);
  auto replaced = ensure_path_names_verified_file(exe);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), "the executable path no longer names the verified file");
}

}  // namespace
}  // namespace qelvo::install
