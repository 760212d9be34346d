#include "launcher-core/files/file_system_time.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "launcher-core/files/test_hooks.hpp"
#include "launcher-core/files/tests/leftover_plants.hpp"
#include "platform/tests/file_snapshot.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::files {
namespace {

using qelvo::testing::names_in;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

__int128 nanoseconds_of(const timespec& t) {
  return static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
__int128 nanoseconds_of(const FileSystemTime& t) {
  return static_cast<__int128>(t.seconds) * 1'000'000'000 + t.nanoseconds;
}

// The file system's own clock, read beside a file: between the times it gives a file written just
// before and one written just after, and no file left in the folder, whether the drive has unnamed
// files or the probe needs a name.
TEST(FileSystemTime, ReadsTheClockThatStampsFilesAndLeavesNothing) {
  for (const bool unnamed_refused : {false, true}) {
    SCOPED_TRACE(unnamed_refused ? "named probe" : "unnamed probe");
#ifdef QELVO_TEST_HOOKS
    test_hooks::DriveTimes drive;
    test_hooks::set_unnamed_files_refused(unnamed_refused);
#else
    if (unnamed_refused) continue;
#endif
    TempDir dir;
    write_file(dir / "before", "b");
    const struct stat before = status_of(dir / "before");
    const auto time = file_system_time_beside(dir / "before", before.st_dev);
    write_file(dir / "after", "a");
    const struct stat after = status_of(dir / "after");
    ASSERT_TRUE(time.has_value());
    EXPECT_LE(nanoseconds_of(before.st_mtim), nanoseconds_of(*time));
    EXPECT_LE(nanoseconds_of(*time), nanoseconds_of(after.st_mtim));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"after", "before"}));
  }
}

#ifdef QELVO_TEST_HOOKS
// A named probe that a crash left behind is removed by a later one once its writer has ended and
// it is old, as the replacement's own leftovers are.
TEST(FileSystemTime, ANamedProbeLeftByAnEndedWriterIsRemoved) {
  test_hooks::DriveTimes drive;
  test_hooks::set_unnamed_files_refused(true);
  TempDir dir;
  write_file(dir / "game_pak", "g");
  const std::string left = dir / (".qelvo-clock.qelvo-new-" + testing::ended_writer_pid() + "-0");
  testing::plant_file(left, testing::kOldAge);
  ASSERT_TRUE(file_system_time_beside(dir / "game_pak", status_of(dir / "game_pak").st_dev));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"game_pak"});
}
#endif

TEST(FileSystemTime, NoTimeWhereTheProbeIsNotOnTheFilesDevice) {
  TempDir dir;
  write_file(dir / "game_pak", "g");
  const dev_t device = status_of(dir / "game_pak").st_dev;
  EXPECT_FALSE(file_system_time_beside(dir / "game_pak", device + 1).has_value());
  EXPECT_FALSE(file_system_time_beside(dir / "missing/game_pak", device).has_value());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"game_pak"});
}

}  // namespace
}  // namespace qelvo::files
