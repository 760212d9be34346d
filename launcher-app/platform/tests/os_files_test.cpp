#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "platform/os/disk_space.hpp"
#include "platform/os/error.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/flock.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/real_path.hpp"
#include "platform/os/replace.hpp"
#include "platform/os/replace_test_hooks.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::platform {
namespace {

using qelvo::testing::exists_no_follow;
using qelvo::testing::read_file;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(OsError, ShowsTheSystemMessageAndCode) {
  EXPECT_EQ(OsError::of(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError::of(EACCES).text(), "Permission denied (os error 13)");
  EXPECT_EQ(OsError::custom("short read").text(), "short read");
  EXPECT_TRUE(OsError::of(ENOTDIR).is_not_found());
}

TEST(DirectoryChain, WalksPlainFoldersAndStopsAtTheFirstRedirection) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  write_file(dir / "file", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto ok = open_directory_chain(dir / "a");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(cloexec(ok->get()));
  EXPECT_TRUE(status_of(ok->get())->is_directory());

  for (const std::string bad : {"link", "file", "fifo"}) {
    auto r = open_directory_chain(dir / bad + "/below");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, WalkError::Kind::Unsafe) << bad;
    EXPECT_EQ(r.error().path, dir / bad);
  }
  auto missing = open_directory_chain(dir / "missing/below");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, WalkError::Kind::Io);
  EXPECT_EQ(missing.error().path, dir / "missing");
  EXPECT_EQ(missing.error().error.code, ENOENT);

  auto made = open_directory_chain(dir / "new/deeper", true);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new/deeper"));
  EXPECT_FALSE(open_directory_chain(dir / "link/x", true).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "a/x"));
  EXPECT_EQ(open_directory_chain("relative").error().kind, WalkError::Kind::Unsafe);
  EXPECT_EQ(open_directory_chain(dir / "a/../a").error().kind, WalkError::Kind::Unsafe);
}

TEST(NoFollowOpen, RefusesAFinalLinkAndListsOwnKinds) {
  TempDir dir;
  write_file(dir / "f", "x");
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "l").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  auto root = open_directory_chain(dir.path());
  ASSERT_TRUE(root.ok());

  auto f = open_at(root->get(), "f", O_RDONLY);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(cloexec(f->get()));
  auto l = open_at(root->get(), "l", O_RDONLY);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().code, ELOOP);
  EXPECT_EQ(own_status_at(root->get(), "l")->kind, FileKind::Symlink);
  EXPECT_EQ(own_status(dir / "l")->kind, FileKind::Symlink);
  EXPECT_FALSE(open_subdirectory_at(root->get(), "f").ok());
  EXPECT_TRUE(open_subdirectory_at(root->get(), "d").ok());

  auto entries = list_directory(root->get());
  ASSERT_TRUE(entries.ok());
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].kind, FileKind::Directory);
  EXPECT_EQ((*entries)[1].kind, FileKind::Regular);
  EXPECT_EQ((*entries)[2].kind, FileKind::Symlink);

  ASSERT_TRUE(make_directory_at(root->get(), "made").ok());
  EXPECT_EQ(make_directory_at(root->get(), "made").error().code, EEXIST);
  ASSERT_TRUE(remove_directory_at(root->get(), "made").ok());
  ASSERT_TRUE(unlink_at(root->get(), "l").ok());
  EXPECT_EQ(read_file(dir / "f"), "x");
}

TEST(RemoveDirectoryContents, EmptiesTheFolderWithoutFollowingLinks) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0700), 0);
  write_file(dir / "outside/keep", "K");
  ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "tree/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "tree/sub/deeper").c_str(), 0700), 0);
  write_file(dir / "tree/f", "x");
  write_file(dir / "tree/sub/deeper/g", "y");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/sub/to-outside").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "tree/fifo").c_str(), 0600), 0);

  auto tree = open_directory_chain(dir / "tree");
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(remove_directory_contents(tree->get()).ok());
  auto left = list_directory(tree->get());
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(read_file(dir / "outside/keep"), "K");
}

TEST(RemoveDirectoryContents, RemovesTreesDeeperThanAnyPathCanName) {
  // 100 levels (the walk used to refuse anything below 64) of 50-character names: the deepest path
  // is longer than PATH_MAX, so only a walk by descriptors reaches it.
  const std::string name(50, 'd');
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "deep").c_str(), 0700), 0);
  int level = ::open((dir / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(level, 0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(::mkdirat(level, name.c_str(), 0700), 0);
    if (i % 30 == 0) {
      int f = ::openat(level, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(f, 0);
      ::close(f);
    }
    int next = ::openat(level, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(level);
    ASSERT_GE(next, 0);
    level = next;
  }
  ::close(level);
  auto deep_root = open_directory_chain(dir / "deep");
  ASSERT_TRUE(deep_root.ok());
  auto removed = remove_directory_contents(deep_root->get());
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  auto left = list_directory(deep_root->get());
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

TEST(RealPath, ResolvesLinksAndDots) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
  write_file(dir / "a/f", "x");
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  auto resolved = real_path(dir / "link/../a/./f");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(*resolved, dir / "a/f");
  auto missing = real_path(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Renames, ReplaceOrPublishOnlyWhereFree) {
  TempDir dir;
  auto root = open_directory_chain(dir.path());
  ASSERT_TRUE(root.ok());
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  ASSERT_TRUE(rename_replacing(root->get(), "a", root->get(), "b").ok());
  EXPECT_EQ(read_file(dir / "b"), "A");

  write_file(dir / "c", "C");
  auto taken = rename_no_replace(root->get(), "c", root->get(), "b");
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, PublishOutcome::NameTaken);
  EXPECT_EQ(read_file(dir / "b"), "A");
  EXPECT_EQ(read_file(dir / "c"), "C");
  auto free = rename_no_replace(root->get(), "c", root->get(), "d");
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(*free, PublishOutcome::Published);
  EXPECT_EQ(read_file(dir / "d"), "C");
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));

  auto f = open_at(root->get(), "d", O_RDONLY);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(sync_file(f->get()).ok());
  EXPECT_TRUE(sync_directory(root->get()).ok());
}

#ifdef QELVO_TEST_HOOKS
// Where RENAME_NOREPLACE is missing, publication links the new name and removes the old one: a
// taken name is still never replaced, and a failed removal is reported with the file left under
// both names.
TEST(Renames, PublishByLinkWhereTheFileSystemCannotRenameWithoutReplacing) {
  struct Case {
    const char* name;
    int unlink_error;
    bool taken;
    std::string outcome;  // "published", "taken" or the error text
    bool source_left;
  };
  const Case cases[] = {
      {"free name", 0, false, "published", false},
      {"taken name", 0, true, "taken", true},
      {"failed unlink", EIO, false, OsError::of(EIO).text(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto root = open_directory_chain(dir.path());
    ASSERT_TRUE(root.ok());
    write_file(dir / "new", "N");
    if (c.taken) write_file(dir / "final", "F");
    replace_test_hooks::set_link_fallback(c.unlink_error);
    auto r = rename_no_replace(root->get(), "new", root->get(), "final");
    replace_test_hooks::set_link_fallback(std::nullopt);
    const std::string outcome = !r ? r.error().text()
                                : *r == PublishOutcome::Published ? "published"
                                                                  : "taken";
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(read_file(dir / "final"), c.taken ? "F" : "N");
    EXPECT_EQ(std::filesystem::exists(dir / "new"), c.source_left);
  }
}

// On a file system with neither RENAME_NOREPLACE nor hard links (FAT and exFAT through a userspace
// driver), publication looks at the final name without following it and renames to it only when
// nothing is there: anything at the name, a link to nothing and a folder included, answers
// NameTaken and leaves both names as they were.
TEST(Renames, PublishWhereTheFileSystemHasNeitherTheFlagNorHardLinks) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> take;  // puts something at the final name; none: free
    bool published;
  };
  const Case cases[] = {
      {"free name", {}, true},
      {"a file there", [](const std::string& at) { write_file(at, "F"); }, false},
      {"a link to nothing there",
       [](const std::string& at) { ASSERT_EQ(::symlink("/nonexistent/qelvo", at.c_str()), 0); },
       false},
      {"a folder there", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto root = open_directory_chain(dir.path());
    ASSERT_TRUE(root.ok());
    write_file(dir / "new", "N");
    if (c.take) c.take(dir / "final");
    struct stat before {};
    const bool taken = ::lstat((dir / "final").c_str(), &before) == 0;
    replace_test_hooks::set_without_hard_links(true);
    auto linked = link_at(root->get(), "new", root->get(), "second");
    auto r = rename_no_replace(root->get(), "new", root->get(), "final");
    replace_test_hooks::set_without_hard_links(false);
    ASSERT_FALSE(linked.ok());
    EXPECT_TRUE(means_no_hard_links(linked.error()));
    EXPECT_FALSE(exists_no_follow(dir / "second"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.published ? PublishOutcome::Published : PublishOutcome::NameTaken);
    EXPECT_EQ(exists_no_follow(dir / "new"), !c.published);
    if (c.published) {
      EXPECT_EQ(read_file(dir / "final"), "N");
    } else {
      struct stat after {};
      ASSERT_EQ(::lstat((dir / "final").c_str(), &after), 0);
      EXPECT_TRUE(taken);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(read_file(dir / "new"), "N");
    }
  }
}
#endif

TEST(Flock, TwoDescriptorsOfOneFileExcludeEachOther) {
  TempDir dir;
  write_file(dir / "lock", "");
  int a = ::open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC);
  int b = ::open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(*try_lock_exclusive(a), LockAttempt::Acquired);
  EXPECT_EQ(*try_lock_exclusive(b), LockAttempt::Busy);
  unlock_file(a);
  EXPECT_EQ(*try_lock_exclusive(b), LockAttempt::Acquired);
  ::close(b);  // closing releases
  EXPECT_TRUE(lock_exclusive(a).ok());
  ::close(a);
}

TEST(DiskSpace, UsesTheNearestExistingAncestor) {
  TempDir dir;
  auto here = available_bytes(dir.path());
  auto below = available_bytes(dir / "not/yet/made");
  ASSERT_TRUE(here.ok());
  ASSERT_TRUE(below.ok());
  EXPECT_GT(*here, 0u);
  // Same file system; the figures may move slightly between the calls.
  EXPECT_NEAR(static_cast<double>(*below), static_cast<double>(*here), 64.0 * 1024 * 1024);
}

TEST(DiskSpace, AFigureOverSixtyFourBitsIsTheLargestCount) {
  struct Row {
    std::uint64_t blocks, block_size, bytes;
  };
  const Row rows[] = {
      {0, 4096, 0},
      {1ull << 40, 4096, 1ull << 52},
      {UINT64_MAX, 1, UINT64_MAX},
      {(1ull << 52), 4096, UINT64_MAX},  // 2^64 exactly: one past the largest count
      {UINT64_MAX / 4096 + 1, 4096, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(bytes_of_blocks(r.blocks, r.block_size), r.bytes) << r.blocks << " x " << r.block_size;
  }
}

}  // namespace
}  // namespace qelvo::platform
