// Stage copies, the install pass, the receipt and the unchanged-client checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "launcher-core/install/client_checks.hpp"
#include "launcher-core/install/game_pak_receipt.hpp"
#include "launcher-core/install/install_pass.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/stage_copy.hpp"
#include "flow.hpp"
#include "platform/os/fault_injection.hpp"
#include "platform/tests/folder_events.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

// gtest constructs a new fixture for each test, so files that one test replaces or deletes do not
// reach the next one. A test that needs an installed client has to run the install itself.
class StageInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { scene = make_scene(dir.path(), 51, 200000); }
  const content_v2::Artifact& artifact(TargetId t) const {
    // The release's artifacts are indexed by the numeric value of TargetId. This holds while the
    // release lists them in enum order, so a reordered list would hand a test the wrong target's
    // identity.
    return scene.release.artifacts[static_cast<std::size_t>(t)];
  }
  std::string stage_of(TargetId t) const {
    // The stage name depends on both the target and the manifest digest. Tests therefore look for
    // a stage where open_target_stage puts it for this release.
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
  // The finished install removed its marker, so recovery has nothing to work on and reports that
  // as an error naming the marker path, not as a silent success.
  EXPECT_EQ(run_recovery(scene, checks),
            "there is no unfinished client update to recover: " + install_marker_path(scene.root));
}

TEST_F(StageInstallTest, StageCopyRefusesWrongBlobsAndReusesMatchingStages) {
  const TargetId t = TargetId::CrySystem;
  VerifiedBlob blob = scene.blobs.at(t);
  auto first = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), blob, checks, {});
  ASSERT_TRUE(first) << first.error().text();
  struct stat before;
  // The inode number is recorded because equal bytes alone could not tell a reused stage from one
  // that was copied again.
  ASSERT_EQ(::stat(stage_of(t).c_str(), &before), 0);
  auto reused = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), blob, checks, {});
  ASSERT_TRUE(reused);
  struct stat after;
  ASSERT_EQ(::stat(stage_of(t).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // taken as it was, not copied again
  // A mismatching leftover is removed and replaced by a fresh copy.
  ::unlink(stage_of(t).c_str());
  // The path now holds a regular file with the wrong content. That is the kind of leftover that
  // may be replaced, unlike the folder at the end of this test.
  write_file(stage_of(t), "leftover");
  ASSERT_TRUE(open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), blob, checks, {}));
  EXPECT_EQ(read_file(stage_of(t)), scene.files.system);
  // The blob changed on disk before the call: its own check refuses it before any copy.
  ::unlink(stage_of(t).c_str());
  std::string changed = scene.files.system;
  // Flipping one bit keeps the length the same, so a size comparison cannot notice the change and
  // the refusal has to come from the digest.
  changed[3] ^= 1;
  write_file(blob.path, changed);
  auto mismatch = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), blob, checks, {});
  EXPECT_EQ(mismatch.error().text(), "required full file CrySystem does not match the signed release");
  auto wrong_id = blob;
  // Here the blob's recorded identity disagrees with the release by one byte of size. The refusal
  // reads the same as for changed bytes.
  wrong_id.identity.size += 1;
  EXPECT_EQ(open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), wrong_id, checks, {})
                .error()
                .text(),
            "required full file CrySystem does not match the signed release");
  // The game archive is delivered as a sparse blob, while this function handles full files. It has
  // to refuse the artifact by its delivery method instead of copying the blob as if it were the
  // target.
  EXPECT_EQ(open_target_stage(scene.root, scene.release.manifestSha256, artifact(TargetId::GamePak),
                              scene.blobs.at(TargetId::GamePak), checks, {})
                .error()
                .text(),
            "required target GamePak uses the wrong delivery method");
  ::mkdir(stage_of(t).c_str(), 0755);
  // A folder at the stage path is not a leftover that may be cleared. The call has to end in a
  // storage error and leave the folder standing.
  auto folder = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t),
                                  scene.blobs.at(TargetId::CrySystem), checks, {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ClientUpdateError::Kind::Storage);
  EXPECT_TRUE(exists_no_follow(stage_of(t)));
}

TEST_F(StageInstallTest, CopyIntoStageChecksTheExactLength) {
  write_file(dir / "src", "12345");
  // Removes the previous stage first, since the copy creates its file and fails if the name
  // exists. The source is opened anew for each call because the descriptor is moved into the copy
  // and reading has to start at offset 0.
  const auto copy = [&](std::uint64_t size) {
    ::unlink((dir / "stage").c_str());
    platform::UniqueFd src(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
    auto r = copy_into_stage(TargetId::CrySystem, std::move(src), dir / "stage", size);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(copy(5), "ok");
  EXPECT_EQ(read_file(dir / "stage"), "12345");
  // The source has 5 bytes. With a size of 4 it has one too many and with 6 one too few, and both
  // are refused with the same text as a wrong digest.
  EXPECT_EQ(copy(4), "prepared target CrySystem does not match the signed release");
  EXPECT_EQ(copy(6), "prepared target CrySystem does not match the signed release");
  platform::UniqueFd src(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
  // This call bypasses the lambda, so nothing unlinks the stage that copy(6) left behind. Creating
  // it again fails with EEXIST, which is error 17. It also shows that copy_into_stage does not
  // itself clean up after a length mismatch.
  auto taken = copy_into_stage(TargetId::CrySystem, std::move(src), dir / "stage", 5);
  EXPECT_EQ(taken.error().text(), "client update storage failed: launcher content I/O failed: File exists (os error 17)");
}

TEST_F(StageInstallTest, InstallPassOrderProgressAndHeldChecks) {
  PreparedTargets prepared;
  // GamePak is left out on purpose, so that the first pass below meets a missing target.
  for (TargetId t : {TargetId::ClientCompact, TargetId::CryRenderD3d10, TargetId::CrySystem}) {
    auto stage = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), scene.blobs.at(t), checks, {});
    ASSERT_TRUE(stage);
    prepared[t] = PreparedTarget{PreparedTarget::Kind::Stage, std::move(stage.value())};
  }
  std::vector<std::string> steps;
  ProgressSink progress = [&](std::string_view op, std::string_view target, std::uint64_t done, std::uint64_t total) {
    // Keeps the reports whose total is 4, the number of targets. Those mark the steps of the pass,
    // and progress with another total is dropped.
    if (total == 4) steps.push_back(std::string(op) + " " + std::string(target) + " " + std::to_string(done));
  };
  // The map still holds the three stages after the move. It goes through the pass twice, so the
  // failed first pass must leave those stages usable for the second.
  PreparedTargets missing_pak = std::move(prepared);
  auto missing = verify_fixed_targets(scene.root, missing_pak, checks, progress);
  EXPECT_EQ(missing.error().text(), "prepared target GamePak is missing");
  // The step is reported before its target is looked up, so the missing archive still produces its
  // own line. No other target is started after the failure.
  EXPECT_EQ(steps, (std::vector<std::string>{"install-game-pak game-pak 0"}));
  // A held file that changed after it was verified is refused.
  write_file(managed_target_path(scene.root, TargetId::GamePak), scene.files.game_pak.target);
  // The final archive bytes were written straight to the target path. The archive is therefore
  // verified in place and has no stage to be renamed.
  auto held = checks.verify_target_file(TargetId::GamePak, managed_target_path(scene.root, TargetId::GamePak),
                                        identity_of(scene.files.game_pak.target), {});
  ASSERT_TRUE(held && held->has_value());
  // The first dereference unwraps the Result and the second the optional. Moving the file out
  // hands its open descriptor to the prepared map.
  missing_pak[TargetId::GamePak] = PreparedTarget{PreparedTarget::Kind::Held, std::move(**held)};
  steps.clear();
  auto installed = verify_fixed_targets(scene.root, missing_pak, checks, progress);
  ASSERT_TRUE(installed) << installed.error().text();
  // The number is the count of targets finished before the step starts, so four targets give 0 to
  // 3. The order is fixed, with the game archive first and the client database last, whatever
  // order the map was filled in.
  EXPECT_EQ(steps, (std::vector<std::string>{"install-game-pak game-pak 0", "install-cry-render-d3d10 cry-render-d3d10 1",
                                             "install-cry-system cry-system 2",
                                             "install-client-compact client-compact 3"}));
  EXPECT_EQ(client_state(scene), "new");
  // The held small file: re-hashed, database-checked, left at offset 0.
  VerifiedTargetFile& compact = installed->at(TargetId::ClientCompact);
  EXPECT_TRUE(install_staged_target(compact, checks, {}));
  // The check reads through the held descriptor, whose offset is shared with whoever uses it next.
  // It has to be back at 0, or a later read would start in the middle or at the end of the file.
  EXPECT_EQ(::lseek(compact.file.get(), 0, SEEK_CUR), 0);
  // PlainChecks returns this text from its database check whatever the file contains, so the
  // refusal can be tested without building a broken database.
  checks.database_failure = "file is not a database";
  EXPECT_EQ(install_staged_target(compact, checks, {}).error().text(),
            "client compact database is invalid: file is not a database");
  checks.database_failure.reset();
  // The file's bytes stay as they are and just the recorded digest changes. The database failure
  // was cleared first, so the refusal has to come from hashing the file again.
  compact.identity.sha256 = std::string(64, '0');
  EXPECT_EQ(install_staged_target(compact, checks, {}).error().text(),
            "prepared target ClientCompact does not match the signed release");
  ::unlink(managed_target_path(scene.root, TargetId::CrySystem).c_str());
  // The bytes are the same, but this is a new file under the old name. The held descriptor still
  // refers to the unlinked one, so hashing it would succeed. The comparison with the path is what
  // reports the change.
  write_file(managed_target_path(scene.root, TargetId::CrySystem), scene.files.system);
  EXPECT_EQ(install_staged_target(installed->at(TargetId::CrySystem), checks, {}).error().text(),
            "prepared target CrySystem changed while it was checked");
}

TEST_F(StageInstallTest, ReceiptRulesAndUnchangedClient) {
  ASSERT_EQ(run_install(scene, checks), "");
  // Verifies the installed files afresh, so the recorded change stamps belong to what is on disk
  // now. EXPECT is used because the ASSERT macros contain a plain return, which does not compile
  // in a lambda that returns a value.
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
  // Just the sequence differs and the manifest digest is the same, so this refusal shows that the
  // binding covers the sequence too.
  other.sequence += 1;
  EXPECT_EQ(record_game_pak_receipt(record, other, scene.root, scene.receipt, checks).error().text(),
            "unfinished client update is pinned to a different verified release");
  // A set outcome makes PlainChecks return it before writing anything, so these two cases test how
  // an outcome becomes an error text.
  checks.receipt_outcome = ReceiptOutcome{ReceiptOutcome::Kind::Invalid, {}};
  EXPECT_EQ(record_game_pak_receipt(record, scene.release, scene.root, scene.receipt, checks).error().text(),
            "client verification receipt could not be recorded: the game archive verification receipt is invalid");
  checks.receipt_outcome = ReceiptOutcome{ReceiptOutcome::Kind::Failed, "disk"};
  EXPECT_EQ(record_game_pak_receipt(record, scene.release, scene.root, scene.receipt, checks).error().text(),
            "client verification receipt could not be recorded: the game archive verification receipt could "
            "not be accessed: disk");
  checks.receipt_outcome.reset();
  // The held files own their descriptors, so a second record is verified from disk instead of
  // being copied from the first.
  VerifiedClient no_pak = verify_all();
  no_pak.targets.erase(TargetId::GamePak);
  EXPECT_EQ(record_game_pak_receipt(no_pak, scene.release, scene.root, scene.receipt, checks).error().text(),
            "prepared target GamePak is missing");
  // A record without the archive has to produce an ordinary error from the lookup. The check may
  // not assume that all four targets are present.
  auto missing = check_client_unchanged(no_pak, checks);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().client_update->text(), "prepared target GamePak is missing");
  // A changed game archive: the check names it; with a marker appearing, the marker wins.
  write_file(managed_target_path(scene.root, TargetId::GamePak), scene.files.game_pak.target);
  // The archive was rewritten with the bytes it already had, so its digest still matches. The
  // change stamp taken at verification is what gives the rewrite away.
  auto changed = check_client_unchanged(record, checks);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().client_update->text(), "prepared target GamePak changed while it was checked");
  EXPECT_EQ(record_game_pak_receipt(record, scene.release, scene.root, scene.receipt, checks).error().text(),
            "prepared target GamePak changed while it was checked");
  write_file(install_marker_path(scene.root), "{}");
  // The archive is still changed at this point, so both problems exist at once. The result shows
  // which one is reported, and a marker holding an empty JSON object is enough.
  auto marker = check_client_unchanged(record, checks);
  ASSERT_FALSE(marker);
  EXPECT_EQ(marker.error().kind, ClientChangedError::Kind::UnfinishedInstall);
  EXPECT_FALSE(reconfirm_verified_client(record, checks));
}

TEST_F(StageInstallTest, ReceiptIsDeletedWhenTheArchiveChangesWhileItIsWritten) {
  ASSERT_EQ(run_install(scene, checks), "");
  ::unlink(scene.receipt.c_str());
  // Swaps the archive at the moment between writing the receipt and the check that follows it.
  // Without such a hook the test would have to win a race.
  class ChangingChecks : public PlainChecks {
   public:
    std::string path, bytes;
    ReceiptOutcome record_verification_receipt(const std::string& receipt, const content_v2::VerifiedRelease& r,
                                               const std::string& root, const files::FileIdentity& id,
                                               const files::FileChangeStamp& stamp,
                                               const std::optional<files::FileSystemTime>& after) override {
      // The base call comes first so that a real receipt is on disk when the archive changes.
      // Otherwise the final check for a missing receipt would prove nothing.
      auto outcome = PlainChecks::record_verification_receipt(receipt, r, root, id, stamp, after);
      ::unlink(path.c_str());
      // The bytes are the same but the file is new. The record still holds the old file open, so
      // the new one cannot be given its inode number and pass for it.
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
  // The record carries the game archive alone, which is enough here because writing the receipt
  // does not ask for the other three targets.
  VerifiedClient record{scene.root, ReleaseBinding::of(scene.release), std::move(held), {}, {}};
  auto r = record_game_pak_receipt(record, scene.release, scene.root, scene.receipt, changing);
  // Recording the receipt succeeded, so this error comes from looking at the archive again
  // afterwards. The receipt has to be deleted with it, since it would vouch for a file that is no
  // longer there.
  EXPECT_EQ(r.error().text(), "prepared target GamePak changed while it was checked");
  EXPECT_FALSE(exists_no_follow(scene.receipt));
}

TEST_F(StageInstallTest, ExecutableCheck) {
  write_file(dir / "velmoran.exe", "exe-content");
  platform::UniqueFd fd(::open((dir / "velmoran.exe").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  // Records path, size, modification time in seconds and nanoseconds, device and inode, and keeps
  // the file open. The values come from fstat on that same descriptor, so they describe the file
  // held and not whatever the path names later.
  VerifiedExecutable exe{dir / "velmoran.exe", static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec, {st.st_dev, st.st_ino}, std::move(fd)};
  EXPECT_TRUE(ensure_path_names_verified_file(exe));
  ::rename((dir / "velmoran.exe").c_str(), (dir / "old.exe").c_str());
  // Both contents are 11 bytes long, so the size matches. The first file lives on as old.exe,
  // which keeps its inode number from being given to this one.
  write_file(dir / "velmoran.exe", "exe-contenX");
  // Puts the old access and modification times on the new file. With size and time equal, the
  // device and inode pair is what still tells the two apart.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, (dir / "velmoran.exe").c_str(), times, 0);
  auto replaced = ensure_path_names_verified_file(exe);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), "the executable path no longer names the verified file");
}

// The plain checks with two interleavings: `after_blob` runs once the blob at `blob_path` has
// passed its check (its file already open for the copy), `during_reopen` just before the re-open
// check of `reopen_target`.
class InterleavedChecks : public PlainChecks {
 public:
  std::string blob_path;
  std::function<void()> after_blob;
  TargetId reopen_target = TargetId::GamePak;
  std::function<void()> during_reopen;

  Result<std::optional<VerifiedTargetFile>, ClientUpdateError> verify_target_file(
      TargetId target, const std::string& path, const files::FileIdentity& expected,
      const ProgressSink& progress) override {
    auto r = PlainChecks::verify_target_file(target, path, expected, progress);
    // The hook runs only for a blob that passed, and before the result is returned. The result
    // already holds the open file, so an in-place change reaches the copy through that descriptor.
    // Checks of other paths, such as the stage, do not trigger it.
    if (r && r->has_value() && path == blob_path && after_blob) after_blob();
    return r;
  }
  Status<ClientUpdateError> reopen_unchanged_file(const VerifiedTargetFile& file) override {
    // Runs before the base method opens the path, so that same check already sees the change made
    // here.
    if (file.target == reopen_target && during_reopen) during_reopen();
    return PlainChecks::reopen_unchanged_file(file);
  }
};

void change_in_place(const std::string& path, const std::function<void(int fd)>& change) {
  // Opened without O_CREAT or O_TRUNC, so the change happens inside the existing file. Writing a
  // new file under the name would leave the copy's open descriptor on the old bytes, and the case
  // would test nothing.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0) << path;
  change(fd.get());
}

struct BlobChange {
  const char* name;
  std::function<void(const std::string& blob, const std::string& stage)> change;
  const char* error;
  std::optional<std::string> stage_left;  // the bytes left at the stage path; none: nothing there
};

// The blob's file changes after its check, through the handle the copy reads: a longer one fails
// as soon as the copy passes the size, a shorter one after its last read, and either removes the
// stage it had created, still holding it open until it has been compared with its path and removed
// (a driver that numbers its files anew once nothing holds them open, exFAT through FUSE, must not
// get the chance in between); one of the right size but other bytes is copied and the stage's
// verification refuses it, leaving the stage for the next attempt. A file that takes the stage name
// after the leftover was cleared makes the copy fail and is not removed.
TEST_F(StageInstallTest, StageCopyFailuresLeaveOnlyWhatTheCopyDidNotCreate) {
  const TargetId t = TargetId::CrySystem;
  const std::string& bytes = scene.files.system;
  std::string flipped = bytes;
  flipped[3] ^= 1;
  const BlobChange cases[] = {
      {"one byte longer",
       [](const std::string& blob, const std::string&) {
         // Seeking to the end returns the current size, so the single byte lands just past the
         // last one. A blob of 10 bytes would get it at offset 10 and become 11 long.
         change_in_place(
             blob, [](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, ::lseek(fd, 0, SEEK_END)), 1); });
       },
       "prepared target CrySystem does not match the signed release", std::nullopt},
      {"one byte shorter",
       [&](const std::string& blob, const std::string&) {
         // Truncating by path changes the same inode that the copy has open, so its reads end one
         // byte early.
         ASSERT_EQ(::truncate(blob.c_str(), static_cast<off_t>(bytes.size() - 1)), 0);
       },
       "prepared target CrySystem does not match the signed release", std::nullopt},
      {"same size, other bytes",
       [&](const std::string& blob, const std::string&) {
         // Overwrites the one byte at offset 3, so the length check passes and the copy completes.
         // The stage then holds the flipped bytes, which is why they are expected to remain.
         change_in_place(blob, [&](int fd) { ASSERT_EQ(::pwrite(fd, &flipped[3], 1, 3), 1); });
       },
       "prepared target CrySystem does not match the signed release", flipped},
      {"stage name taken",
       [](const std::string&, const std::string& stage) { write_file(stage, "other"); },
       "client update storage failed: launcher content I/O failed: File exists (os error 17)",
       "other"},
  };
  for (const BlobChange& c : cases) {
    SCOPED_TRACE(c.name);
    VerifiedBlob blob = scene.blobs.at(t);
    // Each case gets its own blob file because it modifies the file, and scene.blobs must stay
    // intact for the next case.
    blob.path = dir / (std::string("blob-") + c.name);
    write_file(blob.path, bytes);
    ::unlink(stage_of(t).c_str());
    const std::filesystem::path stage(stage_of(t));
    // Watching starts after the unlink above, so the list holds removals made by the call under
    // test and not the test's own cleanup.
    qelvo::testing::FolderEvents events(stage.parent_path().string());
    InterleavedChecks interleaved;
    interleaved.blob_path = blob.path;
    int changes = 0;
    interleaved.after_blob = [&] {
      ++changes;
      c.change(blob.path, stage_of(t));
    };
    auto r = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t), blob,
                               interleaved, {});
    // Guards against a case that passes without its change being made, and against a hook that
    // fires a second time.
    EXPECT_EQ(changes, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    if (!c.stage_left) {
      EXPECT_FALSE(exists_no_follow(stage_of(t)));
      // Expects exactly one removal of the stage name. A path check alone could not tell a stage
      // that was removed from one that was never created.
      EXPECT_EQ(events.removals(stage.filename().string()), std::vector<bool>{true});
    } else {
      // No removal may have happened at all. A file that was deleted and written again would pass
      // the content check below but show up here.
      EXPECT_EQ(events.removals(stage.filename().string()), std::vector<bool>{});
      ASSERT_TRUE(exists_no_follow(stage_of(t)));
      EXPECT_EQ(read_file(stage_of(t)), *c.stage_left);
    }
  }
}

#ifdef QELVO_TEST_HOOKS
// Each disk-changing step of the copy failing in turn (creating the stage, writing it, flushing it
// and its folder): the copy's error is returned and no stage is left, until the copy gets through.
TEST_F(StageInstallTest, AFailedCopyStepLeavesNoStage) {
  const TargetId t = TargetId::CrySystem;
  InterleavedChecks interleaved;
  interleaved.blob_path = scene.blobs.at(t).path;
  int k = 1;
  for (; k <= 12; ++k) {
    SCOPED_TRACE(k);
    // The fault is armed once the blob has passed its check, so k counts the steps of the copy and
    // not those before it. With k = 1 the first such step fails, with k = 2 the second.
    interleaved.after_blob = [k] { platform::fault_arm(k, platform::FaultAction::Enospc); };
    auto r = open_target_stage(scene.root, scene.release.manifestSha256, artifact(t),
                               scene.blobs.at(t), interleaved, {});
    // Disarmed before anything else touches the disk, so a fault that was not reached cannot hit
    // the checks below or the next round.
    platform::fault_disarm();
    // Success means that k is past the last step that can fail. Four such steps make rounds 1 to 4
    // fail and round 5 break out.
    if (r) break;
    EXPECT_NE(r.error().text().find("No space left on device (os error 28)"), std::string::npos)
        << r.error().text();
    EXPECT_FALSE(exists_no_follow(stage_of(t)));
  }
  EXPECT_GE(k, 5);  // the create, the write and the two flushes each failed once
  // If the copy never got through, the loop ends with k at 13. This stops the test before it reads
  // a stage that does not exist.
  ASSERT_LE(k, 12);
  EXPECT_EQ(read_file(stage_of(t)), scene.files.system);
}
#endif

struct DuringCheck {
  const char* name;
  TargetId at;        // the target whose re-open check sees the change
  bool replace_file;  // that target's file is replaced by a copy
  bool plant_marker;  // an install marker appears
  ClientChangedError::Kind kind;
  const char* update_error;  // the ClientUpdate text; empty for UnfinishedInstall
};

// While check_client_unchanged goes through the held files, an install marker that appears is
// reported instead of a file's change, and one that appears during the last file's check is found
// by the look after the four files; a changed file alone is reported as that file's change.
TEST_F(StageInstallTest, AMarkerThatAppearsDuringTheUnchangedCheckIsReported) {
  ASSERT_EQ(run_install(scene, checks), "");
  const DuringCheck cases[] = {
      {"file replaced, marker planted", TargetId::CryRenderD3d10, true, true,
       ClientChangedError::Kind::UnfinishedInstall, ""},
      {"marker planted during the last check", TargetId::GamePak, false, true,
       ClientChangedError::Kind::UnfinishedInstall, ""},
      {"file replaced", TargetId::CryRenderD3d10, true, false,
       ClientChangedError::Kind::ClientUpdate,
       "prepared target CryRenderD3d10 changed while it was checked"},
  };
  const std::string marker = install_marker_path(scene.root);
  for (const DuringCheck& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(marker.c_str());
    // Verified anew for each case, because an earlier case may have replaced a file and its old
    // change stamp would then fail for the wrong reason.
    VerifiedTargets held;
    for (TargetId t : kTargetIds) {
      auto f =
          checks.verify_target_file(t, managed_target_path(scene.root, t), artifact(t).final, {});
      ASSERT_TRUE(f && f->has_value());
      held.emplace(t, std::move(**f));
    }
    const VerifiedClient record{
        scene.root, ReleaseBinding::of(scene.release), std::move(held), {}, {}};
    InterleavedChecks interleaved;
    interleaved.reopen_target = c.at;
    int planted = 0;
    interleaved.during_reopen = [&] {
      // Acts on the first call but counts all of them, so the later comparison with 1 also shows
      // that the target was reopened exactly once.
      if (planted++ > 0) return;
      const std::string path = managed_target_path(scene.root, c.at);
      if (c.replace_file) {
        // The bytes are read before the unlink and written back into a new file. The content stays
        // equal and the change has to be found by the stamp.
        const std::string bytes = read_file(path);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        write_file(path, bytes);
      }
      if (c.plant_marker) write_file(marker, "{}");
    };
    auto r = check_client_unchanged(record, interleaved);
    EXPECT_EQ(planted, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.kind == ClientChangedError::Kind::UnfinishedInstall) {
      ASSERT_TRUE(r.error().unfinished);
      // The marker holds just an empty object, yet its presence is reported as needing recovery,
      // together with its path.
      EXPECT_EQ(r.error().unfinished->kind, UnfinishedInstall::Kind::RecoveryRequired);
      EXPECT_EQ(r.error().unfinished->marker_path, marker);
    } else {
      ASSERT_TRUE(r.error().client_update);
      EXPECT_EQ(r.error().client_update->text(), c.update_error);
    }
  }
  ::unlink(marker.c_str());
}

}  // namespace
}  // namespace qelvo::install
