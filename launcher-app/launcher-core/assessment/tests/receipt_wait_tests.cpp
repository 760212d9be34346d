// The wait of the install pass's check for the game archive's times to settle before the drive's
// clock, driven with an archive dated ahead of that clock (a stage whose times came from a clock
// running ahead of the drive's). The number of clock readings and the next check's passes over the
// archive tell what the wait did; no test here bounds how long it took.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <chrono>
#include <string>

#include "client_fixtures.hpp"
#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/assessment/target_verification.hpp"
#include "launcher-core/assessment/test_hooks.hpp"
#include "launcher-core/files/test_hooks.hpp"
#include "launcher-core/install/client_root.hpp"

namespace qelvo::assessment {
namespace {

#ifdef QELVO_TEST_HOOKS
using std::chrono::nanoseconds;
using testing::ClientCase;
using testing::world;

constexpr __int128 kSecond = 1'000'000'000;

__int128 nanoseconds_of(std::int64_t seconds, std::int64_t nanoseconds) {
  return __int128{seconds} * kSecond + nanoseconds;
}

FileSystemTime time_of(__int128 ns) {
  __int128 seconds = ns / kSecond;
  if (ns % kSecond < 0) --seconds;
  return FileSystemTime{static_cast<std::int64_t>(seconds),
                        static_cast<std::int64_t>(ns - seconds * kSecond)};
}

// This machine's clock now, moved by `by`.
FileSystemTime now_and(nanoseconds by) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return time_of(nanoseconds_of(now.tv_sec, now.tv_nsec) + by.count());
}

// The latest of the file's modification and status-change times (what the wait compares).
__int128 latest_time(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::max(nanoseconds_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                  nanoseconds_of(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
}

// The archive's latest time lies `ahead` after the drive clock's first reading; after that reading
// the clock runs on as the drive's own, or stops there. Less than a tick ahead, the check reads the
// clock again until it has passed the archive's times by a tick, so the receipt recorded after it
// vouches and the next check reads no byte of the archive; a clock that does not move is read again
// up to the wait's bound, and the receipt then vouches for nothing. From a tick ahead on, the check
// does not wait (a file dated in the future) and the next check hashes the archive.
TEST(ReceiptWait, AnArchiveDatedLessThanATickAheadOfTheDrivesClockIsWaitedFor) {
  constexpr nanoseconds kTick = kTimestampTick;
  constexpr nanoseconds kJustUnderATick = kTick - nanoseconds(1);
  enum class Clock { RunsOn, Stops };
  const struct {
    const char* name;
    nanoseconds ahead;
    Clock clock;
    bool waits;
    std::uint64_t next_check_hashes;
  } rows[] = {
      {"a little less than a tick ahead, the clock running on", kJustUnderATick, Clock::RunsOn,
       true, 0},
      {"a little less than a tick ahead, the clock stopped", kJustUnderATick, Clock::Stops, true,
       1},
      {"a tick ahead", kTick, Clock::RunsOn, false, 1},
  };
  constexpr std::uint64_t kMostReads = 64;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    files::test_hooks::DriveTimes drive;
    ClientCase c;
    c.use_client(world().a2.dir + "/final");
    const std::string game_pak = c.path(TargetId::GamePak);
    c.set_modified(TargetId::GamePak, now_and(kJustUnderATick));
    const FileSystemTime first = time_of(latest_time(game_pak) - row.ahead.count());
    if (row.clock == Clock::RunsOn) {
      drive.next_reading_at(first);
    } else {
      drive.clock_at(first);
    }
    {
      const std::uint64_t reads_before = drive.clock_reads();
      const std::array<FileIdentity, 1> candidates{
          testing::game_pak_artifact(world().a2.release).final};
      auto match = verify_target_file(TargetId::GamePak, game_pak, candidates,
                                      VerificationMode::Install, {}, ArchiveMoment::AfterTheTick);
      const std::uint64_t reads = drive.clock_reads() - reads_before;
      ASSERT_TRUE(match.ok()) << match.error().text();
      ASSERT_TRUE(match->matched());
      if (row.waits) {
        EXPECT_GE(reads, 2u);
        EXPECT_LE(reads, kMostReads);
      } else {
        EXPECT_EQ(reads, 1u);
      }
      const install::VerifiedTargetFile& file = *match->file;
      ASSERT_TRUE(record_verification_receipt(c.data() + "/game-pak-verification-v1.json",
                                              world().a2.release,
                                              install::client_root_sha256(c.client()).value(),
                                              file.identity, file.stamp, file.hashed_after));
    }
    test_hooks::reset_hash_counts();
    auto verdict = testing::assess(c, world().a2.release);
    ASSERT_TRUE(verdict.ok()) << verdict.error();
    EXPECT_EQ(*verdict, AssessmentVerdict::Ready);
    EXPECT_EQ(test_hooks::hash_count(TargetId::GamePak), row.next_check_hashes);
  }
}
#endif

}  // namespace
}  // namespace qelvo::assessment
