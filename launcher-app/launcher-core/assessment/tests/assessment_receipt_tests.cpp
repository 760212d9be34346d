// The game archive is hashed once: later assessments of an unchanged archive take the receipt,
// any change of the archive makes it hash again, and an unusable receipt is ignored. Unless a test
// says otherwise, the drive's clock reads an hour after the test wrote its files, so the files
// have long settled when they are hashed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client_fixtures.hpp"
#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/assessment/test_hooks.hpp"
#include "launcher-core/files/test_hooks.hpp"
#include "launcher-core/install/client_root.hpp"

namespace qelvo::assessment {
namespace {

#ifdef QELVO_TEST_HOOKS
using testing::ClientCase;
using testing::EventLog;
using testing::world;

struct Counted {
  AssessmentVerdict verdict = AssessmentVerdict::UnsupportedFiles;
  std::uint64_t game_pak_hashes = 0;
  std::uint64_t small_hashes = 0;
  EventLog log;
};

Counted assess_counting(const ClientCase& c, const content_v2::VerifiedRelease& required) {
  test_hooks::reset_hash_counts();
  Counted run;
  auto r = testing::assess(c, required, &run.log);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (r.ok()) run.verdict = *r;
  run.game_pak_hashes = test_hooks::hash_count(TargetId::GamePak);
  for (TargetId t : {TargetId::ClientCompact, TargetId::CryRenderD3d10, TargetId::CrySystem}) {
    run.small_hashes += test_hooks::hash_count(t);
  }
  return run;
}

// The client at the required release's finals.
void make_ready(ClientCase& c) { c.use_client(world().a2.dir + "/final"); }

TEST(AssessmentReceipt, SecondAssessmentOfAnUnchangedClientSkipsTheGameArchive) {
  files::test_hooks::DriveTimes drive;
  drive.an_hour_later();
  ClientCase c;
  make_ready(c);
  const Counted first = assess_counting(c, world().a2.release);
  EXPECT_EQ(first.verdict, AssessmentVerdict::Ready);
  EXPECT_EQ(first.game_pak_hashes, 1u);
  EXPECT_GT(first.log.count("game-pak"), 0u);

  const Counted second = assess_counting(c, world().a2.release);
  EXPECT_EQ(second.verdict, AssessmentVerdict::Ready);
  EXPECT_EQ(second.game_pak_hashes, 0u);
  EXPECT_EQ(second.log.count("game-pak"), 0u);
  EXPECT_EQ(second.small_hashes, 3u) << "the three small files are hashed every time";

  auto receipt = read_verification_receipt(c.data() + "/game-pak-verification-v1.json");
  ASSERT_TRUE(receipt.ok() && *receipt);
  EXPECT_EQ((*receipt)->manifestSha256, world().a2.release.manifestSha256);
  EXPECT_EQ((*receipt)->clientRootSha256, install::client_root_sha256(c.client()).value());
}

TEST(AssessmentReceipt, ReceiptOfABaseMatchIsReusedToo) {
  files::test_hooks::DriveTimes drive;
  drive.an_hour_later();
  ClientCase c;  // pristine: the game archive is at the sparse base
  EXPECT_EQ(assess_counting(c, world().a2.release).game_pak_hashes, 1u);
  const Counted second = assess_counting(c, world().a2.release);
  EXPECT_EQ(second.verdict, AssessmentVerdict::UpdateAvailable);
  EXPECT_EQ(second.game_pak_hashes, 0u);
}

TEST(AssessmentReceipt, AnyChangeOfTheArchiveHashesItAgain) {
  files::test_hooks::DriveTimes drive;
  drive.an_hour_later();
  const auto base_size = [] {
    for (const auto& a : world().a2.release.artifacts) {
      if (a.targetId == TargetId::GamePak) return a.representation.base.size;
    }
    return std::uint64_t{0};
  }();
  struct Change {
    const char* name;
    std::function<void(const std::string&)> apply;
    AssessmentVerdict after;
  };
  const std::vector<Change> changes{
      {"touch",
       [](const std::string& p) {
         const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       AssessmentVerdict::Ready},
      {"replace by an identical copy",
       [](const std::string& p) {
         std::filesystem::copy_file(p, p + ".copy");
         std::filesystem::rename(p + ".copy", p);
       },
       AssessmentVerdict::Ready},
      {"hard link", [](const std::string& p) { ASSERT_EQ(::link(p.c_str(), (p + ".2").c_str()), 0); },
       AssessmentVerdict::Ready},
      {"size (cut to the base's size)",
       [&](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), base_size), 0); },
       AssessmentVerdict::UnsupportedFiles},
  };
  for (const auto& change : changes) {
    ClientCase c;
    make_ready(c);
    ASSERT_EQ(assess_counting(c, world().a2.release).game_pak_hashes, 1u) << change.name;
    ASSERT_EQ(assess_counting(c, world().a2.release).game_pak_hashes, 0u) << change.name;
    change.apply(c.path(TargetId::GamePak));
    const Counted after = assess_counting(c, world().a2.release);
    EXPECT_EQ(after.game_pak_hashes, 1u) << change.name;
    EXPECT_EQ(after.verdict, change.after) << change.name;
  }
}

TEST(AssessmentReceipt, ReceiptOfAnotherClientFolderOrReleaseIsNotUsed) {
  files::test_hooks::DriveTimes drive;
  drive.an_hour_later();
  ClientCase c;
  make_ready(c);
  ASSERT_EQ(assess_counting(c, world().a2.release).game_pak_hashes, 1u);
  // The same files in another folder with the same data folder: another client root.
  const std::string moved = c.client() + "-moved";
  std::filesystem::rename(c.client(), moved);
  ClientCase other;
  std::filesystem::remove_all(other.client());
  std::filesystem::rename(moved, other.client());
  std::filesystem::copy_file(c.data() + "/game-pak-verification-v1.json",
                             other.data() + "/game-pak-verification-v1.json");
  EXPECT_EQ(assess_counting(other, world().a2.release).game_pak_hashes, 1u);
}

TEST(AssessmentReceipt, UnusableReceiptIsIgnoredAndReplaced) {
  files::test_hooks::DriveTimes drive;
  drive.an_hour_later();
  ClientCase c;
  make_ready(c);
  const std::string receipt = c.data() + "/game-pak-verification-v1.json";
  for (const std::string& junk : {std::string("{\"schemaVersion\":1}\n"), std::string("\xff\n"),
                                  std::string(5000, ' ')}) {
    qelvo::testing::write_file(receipt, junk);
    const Counted run = assess_counting(c, world().a2.release);
    EXPECT_EQ(run.verdict, AssessmentVerdict::Ready);
    EXPECT_EQ(run.game_pak_hashes, 1u);
    auto rewritten = read_verification_receipt(receipt);
    ASSERT_TRUE(rewritten.ok() && *rewritten);
  }
  // A folder where the receipt belongs: the assessment still answers, hashing every time.
  std::filesystem::remove(receipt);
  std::filesystem::create_directory(receipt);
  EXPECT_EQ(assess_counting(c, world().a2.release).game_pak_hashes, 1u);
  EXPECT_EQ(assess_counting(c, world().a2.release).game_pak_hashes, 1u);
}

// The client on a drive of the FAT family (one time per file, 2 s tick), its game archive last
// written at kWritten. Each row: the clock when the receipt is recorded, what happens next, and
// the clock of the assessment after it. A same-size rewrite within the tick leaves every field of
// the stamp as it was; only the receipt's own moment tells that the stamp proves nothing then.
TEST(AssessmentReceipt, AStampWithinATickOfTheReceiptsMomentIsHashed) {
  const files::FileSystemTime kWritten{1'700'000'000, 0};
  const auto at = [&](std::int64_t seconds) {
    return files::FileSystemTime{kWritten.seconds + seconds, 0};
  };
  enum class Then { Nothing, RewriteInPlace, DropTheMoment };
  const struct {
    const char* name;
    std::int64_t recorded_at;
    Then then;
    std::int64_t assessed_at;
    std::uint64_t hashes;
    AssessmentVerdict verdict;
    std::uint64_t hashes_after;  // one more assessment at the same clock
  } rows[] = {
      {"rewrite within the tick, assessed at once", 1, Then::RewriteInPlace, 1, 1,
       AssessmentVerdict::UnsupportedFiles, 1},
      {"rewrite within the tick, assessed an hour later", 1, Then::RewriteInPlace, 3600, 1,
       AssessmentVerdict::UnsupportedFiles, 1},
      {"unchanged, recorded within the tick: hashed, recorded again, then vouched for", 1,
       Then::Nothing, 3600, 1, AssessmentVerdict::Ready, 0},
      {"unchanged, recorded within the tick, assessed within it again", 1, Then::Nothing, 1, 1,
       AssessmentVerdict::Ready, 1},
      {"a receipt without its moment: hashed once, recorded again", 3600, Then::DropTheMoment,
       3600, 1, AssessmentVerdict::Ready, 0},
      {"guard: unchanged, recorded long after the write, vouched for", 3600, Then::Nothing, 3600,
       0, AssessmentVerdict::Ready, 0},
  };
  for (const auto& row : rows) {
    files::test_hooks::DriveTimes drive;
    drive.fat_stamps();
    ClientCase c;
    make_ready(c);
    c.set_modified(TargetId::GamePak, kWritten);
    const std::string receipt_path = c.data() + "/game-pak-verification-v1.json";

    drive.clock_at(at(row.recorded_at));
    const Counted first = assess_counting(c, world().a2.release);
    ASSERT_EQ(first.verdict, AssessmentVerdict::Ready) << row.name;
    ASSERT_EQ(first.game_pak_hashes, 1u) << row.name;
    auto recorded = read_verification_receipt(receipt_path);
    ASSERT_TRUE(recorded.ok() && *recorded) << row.name;
    EXPECT_EQ((*recorded)->hashedAfter, at(row.recorded_at)) << row.name;

    if (row.then == Then::RewriteInPlace) c.rewrite_in_place(TargetId::GamePak, kWritten);
    if (row.then == Then::DropTheMoment) {
      VerificationReceipt older = **recorded;
      older.hashedAfter.reset();
      qelvo::testing::write_file(receipt_path, *verification_receipt_bytes(older));
    }
    drive.clock_at(at(row.assessed_at));
    const Counted second = assess_counting(c, world().a2.release);
    EXPECT_EQ(second.game_pak_hashes, row.hashes) << row.name;
    EXPECT_EQ(second.verdict, row.verdict) << row.name;
    EXPECT_EQ(assess_counting(c, world().a2.release).game_pak_hashes, row.hashes_after)
        << row.name;
  }
}
#endif

}  // namespace
}  // namespace qelvo::assessment
