/*
 * Exercises whole-file writes, folder creation, removal and publishing against real temporary
 * folders. After a call the tests look at the error kind and path, at the content that should have
 * survived and often at the full folder listing, which would expose a forgotten temporary.
 * Temporary names come from a counter shared by the process, and one test predicts the next name
 * from it, so no other name may be drawn in between. Injected faults are set just before the call
 * under test and cleared right after it.
 */
#include "launcher-core/files/replace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "launcher-core/files/test_hooks.hpp"
#include "launcher-core/files/tests/leftover_plants.hpp"
#include "platform/os/fault_injection.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::files {
namespace {

using Kind = ContentFileError::Kind;
using qelvo::testing::exists_no_follow;
using qelvo::testing::read_file;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

// Names in the folder, for checking that no temporary sibling was left.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  // The iterator skips "." and ".." but does list other names with a leading dot, which is what
  // makes a leftover temporary visible here.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomically, CreatesMissingFoldersAndReplacesContent) {
  TempDir dir;
  // Neither a nor b exists yet, so the first write has to create both levels.
  const std::string target = dir / "a/b/state.json";
  ASSERT_TRUE(write_file_atomically(target, "first").ok());
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_file_atomically(target, "second, longer").ok());
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomically, RefusesADirectoryOrLinkAtTheTarget) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "target").c_str(), 0700), 0);
  write_file(dir / "elsewhere", "keep");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);

  // A folder and a link are refused alike, with the target itself named in the error. The link
  // must not be followed, or the write would change the file elsewhere.
  for (const std::string name : {"target", "link"}) {
    auto r = write_file_atomically(dir / name, "new");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, Kind::UnsafePath);
    EXPECT_EQ(r.error().path, dir / name);
  }
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere", "link", "target"}));
}

TEST(WriteFileAtomically, RefusesRelativeTargetsAndRedirectedFolders) {
  TempDir dir;
  auto relative = write_file_atomically("x.json", "x");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().kind, Kind::UnsafePath);
  // A refused relative target is reported with an empty path, unlike ensure_directory_chain, which
  // gives back the path it was handed.
  EXPECT_EQ(relative.error().path, "");

  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);
  // The error names the link where the walk stopped, not the full target. The folder "missing"
  // must not appear behind the link either, so the refusal has to come before anything is created
  // there.
  auto through_link = write_file_atomically(dir / "linked/missing/x.json", "x");
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().kind, Kind::UnsafePath);
  EXPECT_EQ(through_link.error().path, dir / "linked");
  EXPECT_FALSE(exists_no_follow(dir / "real/missing"));

  // The ".." is refused as unsafe even though the folder a does not exist; it is not reported as a
  // missing folder.
  auto dotted = write_file_atomically(dir / "a/../x.json", "x");
  ASSERT_FALSE(dotted.ok());
  EXPECT_EQ(dotted.error().kind, Kind::UnsafePath);
}

TEST(WriteFileAtomically, RefusesANulByteInTheTargetAndWritesNothing) {
  TempDir dir;
  std::string target = dir / "x";
  // The NUL is appended on its own because a C string literal would end at it. A system call given
  // this path would see just "x", so without the check the write would create that file; the empty
  // listing rules this out.
  target.push_back('\0');
  target += "y";
  auto r = write_file_atomically(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::UnsafePath);
  EXPECT_EQ(r.error().path, target);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteFileAtomically, TemporaryNamesCountUpPerProcess) {
  const std::string first = next_temporary_name("t.json");
  const std::string prefix = ".t.json.qelvo-new-" + std::to_string(::getpid()) + "-";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const std::uint64_t n = std::stoull(first.substr(prefix.size()));
  // The counter does not belong to a target: after n for t.json, the name for "other" gets n + 1.
  EXPECT_EQ(next_temporary_name("other"),
            ".other.qelvo-new-" + std::to_string(::getpid()) + "-" + std::to_string(n + 1));
}

TEST(WriteFileAtomically, ALeftoverWithTheTemporaryNameFailsAndIsRemoved) {
  TempDir dir;
  write_file(dir / "t.json", "old");
  const std::string probe = next_temporary_name("t.json");
  // The probe uses up counter n, so the coming write will draw n + 1. If the probe ends in 7, the
  // file planted below ends in 8 and sits exactly where the write wants to create its temporary.
  const std::uint64_t n = std::stoull(probe.substr(probe.rfind('-') + 1));
  const std::string leftover =
      ".t.json.qelvo-new-" + std::to_string(::getpid()) + "-" + std::to_string(n + 1);
  // This file is young and carries the id of the running process, so the clearing of ended writes
  // leaves it in place and the collision really happens.
  write_file(dir / leftover, "stale");
  auto r = write_file_atomically(dir / "t.json", "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Io);
  // The write fails instead of reusing the stale file, and the old content stays. The colliding
  // file is removed all the same, as the listing below shows.
  EXPECT_EQ(r.error().io.code, EEXIST);
  EXPECT_EQ(read_file(dir / "t.json"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.json"});
}

// Each write clears what ended writes of its own target left, in both modes; what a write of
// another target or a write that may still run left stays.
TEST(WriteFileAtomically, ClearsTheLeftoversOfEndedWritesOfItsTarget) {
  using qelvo::testing::kOldAge;
  using qelvo::testing::kYoungAge;
  const std::string ended = qelvo::testing::ended_writer_pid();
  for (const bool replace : {true, false}) {
    TempDir dir;
    const std::string removed = ".t.json.qelvo-new-" + ended + "-0";
    // In order: a file too young, a file of a writer that still runs, and a file that belongs to
    // another target. Each differs from the removable one in a single condition.
    const std::vector<std::string> kept = {".t.json.qelvo-new-" + ended + "-1",
                                           ".t.json.qelvo-new-" + qelvo::testing::own_pid() + "-2",
                                           ".u.json.qelvo-new-" + ended + "-3"};
    qelvo::testing::plant_file(dir / removed, kOldAge);
    qelvo::testing::plant_file(dir / kept[0], kYoungAge);
    qelvo::testing::plant_file(dir / kept[1], kOldAge);
    qelvo::testing::plant_file(dir / kept[2], kOldAge);
    auto r = replace ? write_file_atomically(dir / "t.json", "new")
                     : write_new_file_atomically(dir / "t.json", "new");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(read_file(dir / "t.json"), "new");
    EXPECT_FALSE(exists_no_follow(dir / removed)) << replace;
    for (const std::string& k : kept) EXPECT_TRUE(exists_no_follow(dir / k)) << k;
  }
}

#ifdef QELVO_TEST_HOOKS
// Clearing leftovers is clean-up: a leftover that cannot be removed does not fail the write.
TEST(WriteFileAtomically, ALeftoverThatCannotBeRemovedDoesNotFailTheWrite) {
  TempDir dir;
  write_file(dir / "t.json", "old");
  const std::string leftover = ".t.json.qelvo-new-" + qelvo::testing::ended_writer_pid() + "-0";
  qelvo::testing::plant_file(dir / leftover, qelvo::testing::kOldAge);
  platform::fault_arm(1, platform::FaultAction::Eio);  // the removal of the leftover
  auto r = write_file_atomically(dir / "t.json", "new");
  platform::fault_disarm();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(read_file(dir / "t.json"), "new");
  // The leftover comes first because "." sorts before letters; it is still present since its
  // removal failed.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{leftover, "t.json"}));
}

TEST(WriteFileAtomically, AWriteFailingMidwayKeepsTheOldContentAndNoTemporary) {
  TempDir dir;
  const std::string target = dir / "pin.json";
  write_file(target, "old content");
  // Five is far below the 4096 bytes to be written, so the fault strikes partway through the
  // content.
  test_hooks::set_write_fault_after(5);
  auto r = write_file_atomically(target, std::string(4096, 'n'));
  // Cleared before the assertions, since a failed ASSERT leaves the test at once and the fault
  // would carry over into later tests.
  test_hooks::set_write_fault_after(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Io);
  EXPECT_EQ(r.error().text(), "launcher content I/O failed: Input/output error (os error 5)");
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pin.json"});
}
#endif

TEST(EnsureDirectoryChain, MakesMissingFoldersAndRefusesAnythingElseOnTheWay) {
  TempDir dir;
  ASSERT_TRUE(ensure_directory_chain(dir / "x/y/z").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y/z"));
  // Repeating the call on a finished chain succeeds, so callers need not check for the folders
  // first.
  ASSERT_TRUE(ensure_directory_chain(dir / "x/y/z").ok());

  write_file(dir / "file", "");
  auto through_file = ensure_directory_chain(dir / "file/sub");
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.error().path, dir / "file");

  ASSERT_EQ(::symlink((dir / "x").c_str(), (dir / "lx").c_str()), 0);
  // x/y exists, so this path would resolve through the link; the refusal is due to the link and
  // not to a missing folder.
  auto through_link = ensure_directory_chain(dir / "lx/y");
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().kind, Kind::UnsafePath);
  EXPECT_EQ(through_link.error().path, dir / "lx");

  // These are refused for their text alone. A "." component is an error here, while
  // absolute_lexical_path drops it.
  for (const std::string bad : {"relative/dir", "/a/./b", "/a/../b", ""}) {
    auto r = ensure_directory_chain(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, Kind::UnsafePath);
    EXPECT_EQ(r.error().path, bad);
  }
}

TEST(RemoveRegularFileIfPresent, RemovesFilesOnly) {
  TempDir dir;
  // A missing file counts as success, because the wanted state is already reached.
  EXPECT_TRUE(remove_regular_file_if_present(dir / "missing").ok());
  write_file(dir / "f", "x");
  EXPECT_TRUE(remove_regular_file_if_present(dir / "f").ok());
  EXPECT_FALSE(exists_no_follow(dir / "f"));

  write_file(dir / "target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  // A link is refused rather than unlinked, so both the link and its target remain.
  auto r = remove_regular_file_if_present(dir / "link");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::UnsafePath);
  EXPECT_TRUE(exists_no_follow(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "keep");
}

TEST(PublishWithoutReplace, NeverReplacesAnExistingFile) {
  TempDir dir;
  ASSERT_TRUE(write_new_file_atomically(dir / "new", "one").ok());
  EXPECT_EQ(read_file(dir / "new"), "one");
  auto again = write_new_file_atomically(dir / "new", "two");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, Kind::RefusesToReplace);
  EXPECT_EQ(again.error().text(),
            "launcher content refuses to replace existing output: " + (dir / "new"));
  EXPECT_EQ(read_file(dir / "new"), "one");
  // The refused second write must also have removed its own temporary.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"new"});

  write_file(dir / "staged", "staged");
  write_file(dir / "taken", "taken");
  auto taken = publish_without_replace(dir / "staged", dir / "taken");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind, Kind::RefusesToReplace);
  EXPECT_EQ(taken.error().path, dir / "taken");
  EXPECT_EQ(read_file(dir / "taken"), "taken");
  // A refusal leaves the staged file intact, so the caller can still publish it under another
  // name, as happens next.
  EXPECT_EQ(read_file(dir / "staged"), "staged");

  ASSERT_TRUE(publish_without_replace(dir / "staged", dir / "free").ok());
  EXPECT_EQ(read_file(dir / "free"), "staged");
  // Success moves the file: the staged name is gone once the new name exists.
  EXPECT_FALSE(exists_no_follow(dir / "staged"));
}

}  // namespace
}  // namespace qelvo::files
