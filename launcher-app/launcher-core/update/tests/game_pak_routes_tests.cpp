// The game archive steps on their own: the receipt's answer for the installed archive and its
// confirmation, and the upkeep of an existing repair source (a damaged one made again, a
// hard-linked one refused) with the extra headroom that counts only on the client's volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "client_fixtures.hpp"
#include "launcher-core/assessment/verification_checks.hpp"
#include "launcher-core/files/test_hooks.hpp"
#include "launcher-core/install/repair_codec.hpp"
#include "launcher-core/install/repair_paths.hpp"
#include "launcher-core/install/repair_steps.hpp"
#include "launcher-core/update/game_pak_routes.hpp"
#include "platform/base/sha256_test_hooks.hpp"
#include "platform/os/flock.hpp"
#include "platform/tests/folder_events.hpp"
#include "platform/tests/lock_probe.hpp"
#include "platform/tests/small_volume.hpp"
#include "progress_log.hpp"
#include "support.hpp"

namespace qelvo::update {
namespace {

using namespace testing;
using qelvo::testing::SmallVolume;
using assessment::testing::ClientCase;
using assessment::testing::game_pak_artifact;
using assessment::testing::world;
using files::TargetId;
using install::ClientUpdateError;
using Kind = GamePakIdentification::Kind;

platform::UniqueFd open_read(const std::string& path) {
  return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The shared checks, except that the archive's times move right after a re-open check passed: the
// second stamp of a receipt hit no longer equals the first.
class TouchAfterReopen final : public install::TargetChecks {
 public:
  Result<std::optional<install::VerifiedTargetFile>, ClientUpdateError> verify_target_file(
      TargetId t, const std::string& path, const files::FileIdentity& expected,
      const install::ProgressSink& progress) override {
    return inner_.verify_target_file(t, path, expected, progress);
  }
  Result<install::VerifiedTargetFile, ClientUpdateError> verify_target_at_path(
      const std::string& root, install::PreparedTarget stage,
      const install::ProgressSink& progress) override {
    return inner_.verify_target_at_path(root, std::move(stage), progress);
  }
  Status<ClientUpdateError> reopen_unchanged_file(
      const install::VerifiedTargetFile& file) override {
    auto r = inner_.reopen_unchanged_file(file);
    const timespec times[2] = {{0, UTIME_OMIT}, {54321, 0}};
    if (r && ::futimens(file.file.get(), times) == 0) ++touched;
    return r;
  }
  Result<sha256::StreamDigest, ClientUpdateError> hash_target_with_progress(
      int fd, TargetId t, std::uint64_t size, bool install,
      const install::ProgressSink& progress) override {
    return inner_.hash_target_with_progress(fd, t, size, install, progress);
  }
  std::optional<std::string> check_client_database(const std::string& path) override {
    return inner_.check_client_database(path);
  }
  install::ReceiptOutcome record_verification_receipt(
      const std::string& receipt_path, const content_v2::VerifiedRelease& release,
      const std::string& root_sha256, const files::FileIdentity& identity,
      const files::FileChangeStamp& stamp,
      const std::optional<files::FileSystemTime>& hashed_after) override {
    return inner_.record_verification_receipt(receipt_path, release, root_sha256, identity, stamp,
                                              hashed_after);
  }
  int touched = 0;

 private:
  install::TargetChecks& inner_ = assessment::verification_checks();
};

struct ReceiptCase {
  const char* name;
  bool touch_before;  // the archive's times moved after the receipt was recorded
  bool touch_after_reopen;
  const char* error;  // empty: identified as the pristine base
  bool hashed;
};

// A receipt recorded by a first identification is the second one's answer while the archive's
// stamp stays; a stamp moved before it makes the archive be hashed; a stamp that moves between the
// two readings of a receipt hit is an error, not a reason to hash.
TEST(GamePakRoutes, TheReceiptAnswersOnlyForAnUnchangedArchive) {
  const ReceiptCase cases[] = {
      {"unchanged", false, false, "", false},
      {"touched before", true, false, "", true},
      {"touched between the readings", false, true,
       "bundle preparation failed: prepared target GamePak changed while it was checked", false},
  };
  const auto& release = world().a1.release;
  const content_v2::Artifact& pak = game_pak_artifact(release);
  for (const ReceiptCase& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef QELVO_TEST_HOOKS
    files::test_hooks::DriveTimes drive;
    drive.an_hour_later();  // the archive has long settled when it is hashed
#endif
    ClientCase client;
    const std::string receipt = client.data() + "/game-pak-verification-v1.json";
    const std::string path = client.path(TargetId::GamePak);
    ProgressLog first;
    auto recorded =
        identify_game_pak(release, client.client(), path, pak.representation.base, pak.final,
                          receipt, assessment::verification_checks(), first.sink());
    ASSERT_TRUE(recorded) << recorded.error().text();
    ASSERT_EQ(recorded->kind, Kind::PristineBase);
    ASSERT_TRUE(first.saw("install-game-pak"));
    ASSERT_TRUE(exists(receipt));
    recorded->file.reset();

    if (c.touch_before) {
      const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    TouchAfterReopen touching;
    install::TargetChecks& checks = c.touch_after_reopen
                                        ? static_cast<install::TargetChecks&>(touching)
                                        : assessment::verification_checks();
    ProgressLog second;
    auto again = identify_game_pak(release, client.client(), path, pak.representation.base,
                                   pak.final, receipt, checks, second.sink());
    EXPECT_EQ(second.saw("install-game-pak"), c.hashed);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(again->kind, Kind::PristineBase);
      ASSERT_TRUE(again->file);
      EXPECT_EQ(::lseek(again->file->file.get(), 0, SEEK_CUR), 0);
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), TargetPreparationError::Kind::Bundle);
      EXPECT_EQ(again.error().text(), c.error);
      EXPECT_EQ(touching.touched, 1);
    }
  }
}

#ifdef QELVO_TEST_HOOKS
// On a drive of the FAT family, a same-size rewrite of the installed final archive within the tick
// after the identification that recorded its receipt leaves every field of its stamp as it was;
// an identification an hour later hashes it and no longer calls it the final.
TEST(GamePakRoutes, ARewriteWithinATickOfTheReceiptIsHashed) {
  const files::FileSystemTime written{1'700'000'000, 0};
  const auto& release = world().a1.release;
  const content_v2::Artifact& pak = game_pak_artifact(release);
  files::test_hooks::DriveTimes drive;
  drive.fat_stamps();
  ClientCase client;
  client.use_client(world().a1.dir + "/final");
  client.set_modified(TargetId::GamePak, written);
  const std::string receipt = client.data() + "/game-pak-verification-v1.json";
  const std::string path = client.path(TargetId::GamePak);
  drive.clock_at({written.seconds + 1, 0});
  ProgressLog first;
  auto recorded = identify_game_pak(release, client.client(), path, pak.representation.base,
                                    pak.final, receipt, assessment::verification_checks(),
                                    first.sink());
  ASSERT_TRUE(recorded) << recorded.error().text();
  ASSERT_EQ(recorded->kind, Kind::InstalledFinal);
  ASSERT_TRUE(exists(receipt));
  recorded->file.reset();

  client.rewrite_in_place(TargetId::GamePak, written);
  drive.clock_at({written.seconds + 3600, 0});
  ProgressLog second;
  auto again = identify_game_pak(release, client.client(), path, pak.representation.base,
                                 pak.final, receipt, assessment::verification_checks(),
                                 second.sink());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(second.saw("install-game-pak"));
  EXPECT_EQ(again->kind, Kind::Unrecognized);
}
#endif

struct Damage {
  const char* name;
  std::size_t cut;    // bytes taken off the end
  const char* extra;  // bytes appended
};

// An existing repair source that fails its check is removed and written again (a new file at the
// path that passes the full check); a valid one is kept as it is. The unusable file is held open
// until it has been compared with its path and removed: a driver that numbers its files anew once
// nothing holds them open (exFAT through FUSE) must not get the chance in between.
TEST(GamePakRoutes, AnExistingRepairSourceIsKeptOnlyWhenItPassesItsCheck) {
  const Damage cases[] = {{"valid", 0, ""},
                          {"truncated", 64, ""},
                          {"trailing data", 0, "trailing"},
                          {"not a frame", 0, nullptr}};
  const content_v2::Artifact& pak = game_pak_artifact(world().a1.release);
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    ClientCase client;
    client.write_repair_source(c.extra == nullptr ? "" : c.extra);
    const std::string repair = client.data() + "/.qelvo-v2-repair/game-pak-pristine.zst";
    if (c.cut > 0) fs::resize_file(repair, fs::file_size(repair) - c.cut);
    if (c.extra == nullptr) write_file(repair, std::string(4096, 'x'));
    const std::string bytes_before = read_file(repair);
    const bool damaged = c.cut > 0 || c.extra == nullptr || *c.extra != '\0';

    auto base = open_read(client.path(TargetId::GamePak));
    ProgressLog ops;
    qelvo::testing::FolderEvents events(fs::path(repair).parent_path().string());
    auto r = create_repair_source(pak, base.get(), repair, client.client(), 0, ops.sink());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(events.removals(fs::path(repair).filename().string()),
              damaged ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_EQ(ops.saw("repair-source-compressing"), damaged);
    EXPECT_EQ(read_file(repair) != bytes_before, damaged);
    auto checked = install::check_repair_source(repair, pak, {});
    EXPECT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(::lseek(base.get(), 0, SEEK_CUR), 0);
  }
}

// A repair source with a second link is refused before it is read or changed, whether or not its
// content is valid: both names keep their bytes.
TEST(GamePakRoutes, AHardLinkedRepairSourceIsRefused) {
  const content_v2::Artifact& pak = game_pak_artifact(world().a1.release);
  for (const char* extra : {"", "trailing"}) {
    SCOPED_TRACE(extra);
    ClientCase client;
    client.write_repair_source(extra);
    const std::string repair = client.data() + "/.qelvo-v2-repair/game-pak-pristine.zst";
    const std::string other = client.data() + "/second-name";
    ASSERT_EQ(::link(repair.c_str(), other.c_str()), 0);
    const std::string bytes = read_file(repair);

    auto base = open_read(client.path(TargetId::GamePak));
    ProgressLog ops;
    auto r = create_repair_source(pak, base.get(), repair, client.client(), 0, ops.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TargetPreparationError::Kind::RepairPathConflict);
    EXPECT_EQ(
        r.error().text(),
        "repair-source path conflicts with a managed client or verified blob path: " + repair);
    EXPECT_TRUE(ops.operations.empty());
    EXPECT_EQ(read_file(repair), bytes);
    EXPECT_EQ(read_file(other), bytes);
  }
}

// The pristine base that identification holds is locked exclusively while the repair source is
// written from it (another open of game_pak cannot take the lock), and free again once the step
// has ended, while identification's handle stays open.
TEST(GamePakRoutes, TheHeldPristineBaseIsLockedOnlyWhileTheRepairSourceIsWritten) {
  const auto& release = world().a1.release;
  const content_v2::Artifact& pak = game_pak_artifact(release);
  ClientCase client;
  const std::string path = client.path(TargetId::GamePak);
  const std::string repair = client.data() + "/.qelvo-v2-repair/game-pak-pristine.zst";
  auto id = identify_game_pak(release, client.client(), path, pak.representation.base, pak.final,
                              client.data() + "/game-pak-verification-v1.json",
                              assessment::verification_checks(), {});
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_EQ(id->kind, Kind::PristineBase);
  std::vector<std::string> free_in;  // the phases in which another open could take the lock
  int probes = 0;
  install::ProgressSink probe = [&](std::string_view op, std::string_view, std::uint64_t,
                                    std::uint64_t) {
    ++probes;
    auto attempt = qelvo::testing::lock_attempt_elsewhere(path);
    ASSERT_TRUE(attempt) << attempt.error().text();
    if (attempt.value() == platform::LockAttempt::Acquired) free_in.emplace_back(op);
  };
  auto r = create_repair_source(pak, id->file->file.get(), repair, client.client(), 0, probe);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GT(probes, 0);
  EXPECT_EQ(free_in, std::vector<std::string>{});
  auto after = qelvo::testing::lock_attempt_elsewhere(path);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after.value(), platform::LockAttempt::Acquired);
  EXPECT_TRUE(install::check_repair_source(repair, pak, {}));
}

#ifdef QELVO_TEST_HOOKS
// A check of a good existing repair source that the crypto library cannot finish (an update of the
// decoded output's digest half-way, or its finish) is the step's I/O failure, not an unusable
// file: the repair source is kept as it is (same file, same bytes, nothing compressed), and the
// next step, with the library working, uses it.
TEST(GamePakRoutes, AGoodRepairSourceWhoseCheckFailsInTheCryptoLibraryIsKept) {
  using sha256::test_hooks::DigestCall;
  using sha256::test_hooks::DigestRefusal;
  const content_v2::Artifact& pak = game_pak_artifact(world().a1.release);
  const std::uint64_t half = pak.representation.base.size / install::kRepairChunk / 2;
  const struct {
    const char* name;
    DigestRefusal refusal;
  } cases[] = {
      {"an update half-way", {DigestCall::Update, half}},
      {"the finish", {DigestCall::Finish, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientCase client;
    client.write_repair_source();
    const std::string repair = client.data() + "/.qelvo-v2-repair/game-pak-pristine.zst";
    const std::string bytes = read_file(repair);
    struct stat before {};
    ASSERT_EQ(::stat(repair.c_str(), &before), 0);

    auto base = open_read(client.path(TargetId::GamePak));
    ProgressLog ops;
    sha256::test_hooks::set_digest_refusal(c.refusal);
    auto r = create_repair_source(pak, base.get(), repair, client.client(), 0, ops.sink());
    sha256::test_hooks::set_digest_refusal(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TargetPreparationError::Kind::RepairSource);
    EXPECT_EQ(r.error().text(),
              "repair-source preparation failed: launcher repair source I/O failed: SHA-256 digest "
              "failed in the crypto library");
    EXPECT_TRUE(ops.saw("repair-source-verifying"));
    EXPECT_FALSE(ops.saw("repair-source-compressing"));
    struct stat after {};
    ASSERT_EQ(::stat(repair.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(repair), bytes);

    ProgressLog again;
    auto kept = create_repair_source(pak, base.get(), repair, client.client(), 0, again.sink());
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_FALSE(again.saw("repair-source-compressing"));
    EXPECT_EQ(read_file(repair), bytes);
  }
}
#endif

// The extra headroom asked for is far more than any disk has: it stops the creation when the repair
// folder and the client root share a volume, and is left out when the repair folder is a volume of
// its own.
class ExtraHeadroom : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kExtra = UINT64_MAX / 4;
  const content_v2::Artifact& pak = game_pak_artifact(world().a1.release);
  ClientCase client;
  const std::string folder = client.data() + "/.qelvo-v2-repair";
  const std::string repair = folder + "/game-pak-pristine.zst";

  void SetUp() override { fs::create_directories(folder); }
  Status<TargetPreparationError> create() {
    auto base = open_read(client.path(TargetId::GamePak));
    return create_repair_source(pak, base.get(), repair, client.client(), kExtra, {});
  }
};

TEST_F(ExtraHeadroom, CountsOnTheClientsVolume) {
  auto bound = install::repair_create_headroom(pak.representation.base.size, kExtra);
  ASSERT_TRUE(bound);
  auto r = create();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().repair_source_error(), nullptr);
  EXPECT_EQ(r.error().repair_source_error()->kind(),
            install::RepairSourceError::Kind::InsufficientHeadroom);
  EXPECT_TRUE(r.error().text().starts_with(
      "repair-source preparation failed: launcher repair source has insufficient advisory "
      "disk headroom: need " +
      std::to_string(*bound) + ", have "))
      << r.error().text();
  EXPECT_FALSE(exists(repair));
}

TEST_F(ExtraHeadroom, IsLeftOutOnARepairVolumeOfItsOwn) {
  SmallVolume volume(folder, 8u << 20);
  if (!volume.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  auto r = create();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(install::check_repair_source(repair, pak, {}));
}

}  // namespace
}  // namespace qelvo::update
