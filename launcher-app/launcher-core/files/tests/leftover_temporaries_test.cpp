/*
 * Checks the clean-up of temporaries by planting a table of entries in a fresh folder, running the
 * removal through an open folder descriptor and comparing what still exists with each entry's
 * expected fate. The name parser is tested first, without any files, because the decision to
 * remove starts from the writer id found in the name. A separate test covers the name without an
 * id, where age decides. The last test makes one removal fail, to compare the call that reports
 * the failure with the call that swallows it.
 */
#include "launcher-core/files/leftover_temporaries.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/files/tests/leftover_plants.hpp"
#include "platform/os/fault_injection.hpp"

namespace qelvo::files {
namespace {

using qelvo::testing::ended_writer_pid;
using qelvo::testing::exists_no_follow;
using qelvo::testing::kFarFutureAge;
using qelvo::testing::kOldAge;
using qelvo::testing::kYoungAge;
using qelvo::testing::own_pid;
using qelvo::testing::plant_file;
using qelvo::testing::read_file;
using qelvo::testing::set_age;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

// Everything before the writer id for the target system.cfg. The trailing dash belongs to the
// prefix, so a complete name needs just the id, a dash and a counter added.
constexpr char kPrefix[] = ".system.cfg.qelvo-new-";

TEST(LeftoverTemporaries, OnlyTheExactNameFormGivesTheWriter) {
  struct Case {
    std::string entry;
    std::optional<long long> pid;
  };
  // A full name is the prefix, digits, a dash and digits, with nothing after them. The 20-digit id
  // does not fit a signed 64-bit number, so 1LL << 40 (1099511627776) is expected in its place:
  // still a writer, but one above any 32-bit process id.
  const Case cases[] = {
      {".system.cfg.qelvo-new-4242-0", 4242},
      {".system.cfg.qelvo-new-1-17", 1},
      {".system.cfg.qelvo-new-0-0", 0},
      {".system.cfg.qelvo-new-99999999999999999999-0", 1LL << 40},
      {".system.cfg.qelvo-new-4242-", std::nullopt},
      {".system.cfg.qelvo-new--0", std::nullopt},
      {".system.cfg.qelvo-new-4242", std::nullopt},
      {".system.cfg.qelvo-new-4242-0.tmp", std::nullopt},
      {".system.cfg.qelvo-new-42x-0", std::nullopt},
      {".system.cfg.qelvo-new-+1-0", std::nullopt},
      {".system.cfg.qelvo-new-4242-0-1", std::nullopt},
      {".system.cfg.qelvo-new", std::nullopt},
      {"system.cfg.qelvo-new-4242-0", std::nullopt},
      {".system.cfgx.qelvo-new-4242-0", std::nullopt},
      {".other.cfg.qelvo-new-4242-0", std::nullopt},
      {"..system.cfg.qelvo-new-4242-0", std::nullopt},
  };
  EXPECT_EQ(replacement_temporary_prefix("system.cfg"), kPrefix);
  for (const Case& c : cases) {
    EXPECT_EQ(temporary_writer_pid(kPrefix, c.entry), c.pid) << c.entry;
  }
  // Another prefix, and the names the replacement itself makes.
  EXPECT_EQ(temporary_writer_pid(".new-", ".new-77-3"), 77);
  EXPECT_EQ(temporary_writer_pid(".new-", ".new-77"), std::nullopt);
  // An empty prefix matches nothing, although "77-3" has the right digits on its own.
  EXPECT_EQ(temporary_writer_pid("", "77-3"), std::nullopt);
  // Ties the parser to the name generator: if one changes its format without the other, real
  // leftovers would no longer be recognised.
  EXPECT_EQ(
      temporary_writer_pid(replacement_temporary_prefix("t.json"), next_temporary_name("t.json")),
      ::getpid());
}

// One planted entry of the folder and whether the clean-up removes it.
struct Plant {
  std::string what;
  std::string name;
  enum class Kind { File, Folder, Link } kind = Kind::File;
  std::chrono::seconds age = kOldAge;
  bool removed = false;
};

std::vector<Plant> plants() {
  // One ended id serves the whole table, so the counter at the end of each name is what keeps the
  // entries apart.
  const std::string ended = ended_writer_pid();
  const std::string p = kPrefix;
  using K = Plant::Kind;
  // Each kept entry misses one condition for removal: age, an ended writer, the file kind or the
  // exact name. The ages 61 and 30 seconds lie on either side of the one-minute rule.
  return {
      {"ended writer, old", p + ended + "-0", K::File, kOldAge, true},
      {"ended writer, a minute old", p + ended + "-1", K::File, std::chrono::seconds(61), true},
      {"writer id beyond every process id, old", p + "99999999999999999999-2", K::File, kOldAge,
       true},
      {"ended writer, young", p + ended + "-3", K::File, kYoungAge, false},
      {"ended writer, half a minute old", p + ended + "-4", K::File, std::chrono::seconds(30),
       false},
      {"ended writer, changed in the future", p + ended + "-5", K::File,
       -std::chrono::seconds(3600), false},
      {"ended writer, changed centuries ahead", p + ended + "-11", K::File, kFarFutureAge, false},
      {"live writer (this process), old", p + own_pid() + "-6", K::File, kOldAge, false},
      {"ended writer, old folder", p + ended + "-7", K::Folder, kOldAge, false},
      {"ended writer, old link", p + ended + "-8", K::Link, kOldAge, false},
      {"another name", ".other.cfg.qelvo-new-" + ended + "-9", K::File, kOldAge, false},
      {"not the exact form", p + ended + "-10.tmp", K::File, kOldAge, false},
      {"the fixed name", ".system.cfg.qelvo-new", K::File, kOldAge, false},
  };
}

void plant_all(const TempDir& dir, const std::vector<Plant>& all) {
  write_file(dir / "outside", "keep");
  for (const Plant& p : all) {
    const std::string path = dir / p.name;
    switch (p.kind) {
      case Plant::Kind::File:
        plant_file(path, p.age);
        break;
      case Plant::Kind::Folder:
        std::filesystem::create_directory(path);
        set_age(path, p.age);
        break;
      case Plant::Kind::Link:
        // The target lies outside the naming scheme, so its content shows later whether anything
        // was done through the link.
        std::filesystem::create_symlink(dir / "outside", path);
        // The link itself is aged, so it must survive because it is a link and not because it is
        // young.
        set_age(path, p.age);
        break;
    }
  }
}

TEST(LeftoverTemporaries, OnlyLeftoversOfEndedWritersAreRemoved) {
  TempDir dir;
  const std::vector<Plant> all = plants();
  plant_all(dir, all);
  auto folder = open_directory_checked(dir.path());
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(remove_leftover_temporaries(folder->get(), kPrefix).ok());
  for (const Plant& p : all) {
    // The two values must differ: an entry marked as removed must be gone, any other must still be
    // there.
    EXPECT_NE(exists_no_follow(dir / p.name), p.removed) << p.what;
  }
  EXPECT_EQ(read_file(dir / "outside"), "keep");
}

TEST(LeftoverTemporaries, TheFixedNameGoesOnlyWhenOld) {
  TempDir dir;
  auto folder = open_directory_checked(dir.path());
  ASSERT_TRUE(folder.ok());
  const std::string fixed = ".system.cfg.qelvo-new";
  plant_file(dir / fixed, kYoungAge);
  clear_stale_temporary(folder->get(), fixed);
  EXPECT_TRUE(exists_no_follow(dir / fixed));
  // The same file is aged by an hour and nothing else changes, so the age alone turns the result.
  set_age(dir / fixed, kOldAge);
  clear_stale_temporary(folder->get(), fixed);
  EXPECT_FALSE(exists_no_follow(dir / fixed));

  write_file(dir / "outside", "keep");
  std::filesystem::create_symlink(dir / "outside", dir / fixed);
  set_age(dir / fixed, kOldAge);
  clear_stale_temporary(folder->get(), fixed);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / fixed));
  EXPECT_EQ(read_file(dir / "outside"), "keep");
}

#ifdef QELVO_TEST_HOOKS
// A removal that fails is reported after the other leftovers were removed; the clean-up of a write
// reports nothing.
TEST(LeftoverTemporaries, AFailedRemovalStopsNoOtherRemoval) {
  const std::string ended = ended_writer_pid();
  // Both names qualify for removal, so a single failure should leave one file behind, not two.
  const std::vector<std::string> names = {kPrefix + ended + "-0", kPrefix + ended + "-1"};
  for (const bool best_effort : {false, true}) {
    TempDir dir;
    for (const std::string& n : names) plant_file(dir / n, kOldAge);
    auto folder = open_directory_checked(dir.path());
    ASSERT_TRUE(folder.ok());
    platform::fault_arm(1, platform::FaultAction::Eio);  // the first removal
    if (best_effort) {
      clear_ended_temporaries(folder->get(), kPrefix);
    } else {
      auto r = remove_leftover_temporaries(folder->get(), kPrefix);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "launcher content I/O failed: Input/output error (os error 5)");
    }
    platform::fault_disarm();
    int left = 0;
    for (const std::string& n : names) left += exists_no_follow(dir / n) ? 1 : 0;
    // The files are counted, not named, because the order in which a folder lists its entries is
    // not fixed, and either one may meet the fault.
    EXPECT_EQ(left, 1) << best_effort;
  }
}
#endif

}  // namespace
}  // namespace qelvo::files
