#include "launcher-core/locks/own_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "launcher-core/locks/lock_files.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::locks {
namespace {

namespace fs = std::filesystem;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

// A home folder reached through a link (as /home -> /var/home): the launcher's folders are made
// below the resolved home, missing parents included, and the locks are taken there.
TEST(OwnFolder, AHomeReachedThroughALinkWorks) {
  TempDir root;
  fs::create_directories(root / "var/home/ann");
  ASSERT_EQ(::symlink((root / "var/home").c_str(), (root / "home").c_str()), 0);
  const std::string data = root / "home/ann/.local/share/launcher";

  auto folder = open_own_folder(data);
  ASSERT_TRUE(folder.ok()) << folder.error().path;
  EXPECT_EQ(folder->path, fs::canonical(root / "var/home/ann/.local/share/launcher").string());
  EXPECT_TRUE(fs::is_directory(root / "var/home/ann/.local/share/launcher"));

  auto instance = take_instance_lock(root / "home/ann/.local/share/launcher-runtime");
  ASSERT_TRUE(instance.ok()) << instance.error().text();
  EXPECT_TRUE(fs::exists(root / "var/home/ann/.local/share/launcher-runtime/instance.lock"));
  auto launch = take_launch_lock(data);
  ASSERT_TRUE(launch.ok()) << launch.error().text();
}

// The launcher's folder itself is never reached through a link, whether it exists or not.
TEST(OwnFolder, TheLaunchersFolderIsNeverALink) {
  TempDir root;
  TempDir elsewhere;
  fs::create_directories(root / "share");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root / "share/launcher").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere / "missing").c_str(), (root / "share/dangling").c_str()), 0);
  for (const char* name : {"share/launcher", "share/dangling", "share/dangling/below"}) {
    auto folder = open_own_folder(root / name);
    ASSERT_FALSE(folder.ok()) << name;
    EXPECT_EQ(folder.error().kind, platform::WalkError::Kind::Unsafe) << name;
  }
  EXPECT_FALSE(fs::exists(elsewhere / "missing"));  // nothing made through the link
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  write_file(root / "file", "");
  auto below_file = open_own_folder(root / "file/launcher");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error().kind, platform::WalkError::Kind::Io);
  EXPECT_EQ(below_file.error().error.code, ENOTDIR);

  auto relative = open_own_folder("share/launcher");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().kind, platform::WalkError::Kind::Unsafe);
}

}  // namespace
}  // namespace qelvo::locks
