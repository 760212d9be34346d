// The watch over the names along a path: which changes it reports and which it leaves alone.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/os/path_watch.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::platform {
namespace {

using qelvo::testing::TempDir;
using qelvo::testing::write_file;
namespace fs = std::filesystem;

struct ChangeCase {
  const char* name;
  // What is done under the folder `root`, whose watched path is root/client/bin32/velmoran.exe.
  std::function<void(const std::string& root)> change;
  bool seen;
};

// Every way of making the path lead elsewhere is seen, in the file's folder or higher up; changes
// to other names, to the file's bytes and times, or below the file's folder are not.
TEST(PathWatch, SeesEveryChangeOfTheNamesAlongThePathAndNothingElse) {
  const ChangeCase cases[] = {
      {"a file renamed onto the path",
       [](const std::string& r) {
         write_file(r + "/other.exe", "B");
         fs::rename(r + "/other.exe", r + "/client/bin32/velmoran.exe");
       },
       true},
      {"the file removed",
       [](const std::string& r) { fs::remove(r + "/client/bin32/velmoran.exe"); }, true},
      {"the file renamed away",
       [](const std::string& r) {
         fs::rename(r + "/client/bin32/velmoran.exe", r + "/client/bin32/old.exe");
       },
       true},
      {"the file's folder renamed and another put in its place",
       [](const std::string& r) {
         fs::rename(r + "/client/bin32", r + "/client/bin32.old");
         fs::create_directories(r + "/client/bin32");
       },
       true},
      {"a folder higher up renamed",
       [](const std::string& r) { fs::rename(r + "/client", r + "/moved"); }, true},
      {"the watched root's own folder renamed",
       [](const std::string& r) { fs::rename(r, r + ".moved"); }, true},
      {"two names exchanged",
       [](const std::string& r) {
         write_file(r + "/client/bin32/other.exe", "B");
         ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, (r + "/client/bin32/other.exe").c_str(),
                             AT_FDCWD, (r + "/client/bin32/velmoran.exe").c_str(),
                             RENAME_EXCHANGE),
                   0);
       },
       true},
      {"another file of the same folder made and renamed",
       [](const std::string& r) {
         write_file(r + "/client/bin32/note.txt", "x");
         fs::rename(r + "/client/bin32/note.txt", r + "/client/bin32/note2.txt");
       },
       false},
      {"another folder higher up made and removed",
       [](const std::string& r) {
         fs::create_directories(r + "/client/game");
         fs::remove(r + "/client/game");
         fs::create_directories(r + "/sibling");
       },
       false},
      {"the file written in place and its mode changed",
       [](const std::string& r) {
         write_file(r + "/client/bin32/velmoran.exe", "changed bytes");
         ::chmod((r + "/client/bin32/velmoran.exe").c_str(), 0600);
       },
       false},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir / "root";
    fs::create_directories(root + "/client/bin32");
    write_file(root + "/client/bin32/velmoran.exe", "A");
    auto watch = PathWatch::start(root + "/client/bin32/velmoran.exe");
    ASSERT_TRUE(watch) << watch.error().text();
    auto before = watch->changed();
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_FALSE(*before);
    c.change(root);
    auto after = watch->changed();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, c.seen);
    // A change stays seen, even once the name is back where it was.
    if (c.seen) {
      auto again = watch->changed();
      ASSERT_TRUE(again);
      EXPECT_TRUE(*again);
    }
    std::error_code ec;
    fs::remove_all(root + ".moved", ec);
  }
}

// A name put back as it was after a change (the same file again) is still a change.
TEST(PathWatch, ANamePutBackIsStillAChange) {
  TempDir dir;
  fs::create_directories(dir / "bin32");
  const std::string path = dir / "bin32/velmoran.exe";
  write_file(path, "A");
  auto watch = PathWatch::start(path);
  ASSERT_TRUE(watch) << watch.error().text();
  fs::rename(path, dir / "bin32/kept.exe");
  fs::rename(dir / "bin32/kept.exe", path);
  auto changed = watch->changed();
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(*changed);
}

// Only an absolute path through plain folders can be watched: a link on the way, a missing folder
// and a path that is not absolute or has "." or ".." in it fail.
TEST(PathWatch, RefusesPathsItCannotWatchAsGiven) {
  TempDir dir;
  fs::create_directories(dir / "real/bin32");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {dir / "link/bin32/velmoran.exe", ENOTDIR},
      {dir / "missing/bin32/velmoran.exe", ENOENT},
      {"relative/velmoran.exe", EINVAL},
      {dir / "real/./bin32/velmoran.exe", EINVAL},
      {dir / "real/bin32/../bin32/velmoran.exe", EINVAL},
      {dir / "real/bin32/", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto watch = PathWatch::start(c.path);
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error().code, c.error);
  }
  // The path's last component need not exist.
  EXPECT_TRUE(PathWatch::start(dir / "real/bin32/velmoran.exe"));
}

}  // namespace
}  // namespace qelvo::platform
