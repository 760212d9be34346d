// Writing in place: only a regular file with one link is opened for appending or truncation, and a
// refused name leaves every file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/os/in_place_write.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::platform {
namespace {

using qelvo::testing::exists_no_follow;
using qelvo::testing::read_file;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Writes "+" through the descriptor; the content of `name` afterwards.
std::string write_plus(const TempDir& dir, UniqueFd fd, const std::string& name) {
  // The descriptor is taken by value, so the caller gives it up. It is closed before the file is
  // read back by name, which shows that the bytes went to the file the name leads to.
  EXPECT_TRUE(write_all(fd.get(), "+", 1).ok());
  fd.reset();
  return read_file(dir / name);
}

TEST(InPlaceWrite, AppendsTruncatesAndCreatesASoleRegularFile) {
  TempDir dir;
  auto root = open_directory_chain(dir.path());
  ASSERT_TRUE(root.ok());
  write_file(dir / "log", "old");
  write_file(dir / "journal", "old");
  // Each case pairs open flags with the content expected once "+" is written. "log" and "journal"
  // both start as "old": appending gives "old+", truncating gives "+". "new" and "fresh" do not
  // exist yet, so O_CREAT has to make them.
  struct Case {
    const char* name;
    int flags;
    std::string after;
  } cases[] = {
      {"log", O_WRONLY | O_APPEND, "old+"},
      {"journal", O_WRONLY | O_CREAT | O_TRUNC, "+"},
      {"new", O_WRONLY | O_CREAT | O_APPEND, "+"},
      {"fresh", O_RDWR | O_CREAT | O_EXCL | O_TRUNC, "+"},
  };
  for (const Case& c : cases) {
    auto fd = open_for_writing_in_place(root->get(), c.name, c.flags, 0600);
    ASSERT_TRUE(fd.ok()) << c.name << ": " << fd.error().error.text();
    EXPECT_TRUE(cloexec(fd->get())) << c.name;
    // None of the cases asks for O_NONBLOCK, so a caller must not find it set on the descriptor.
    // The "log" open after the loop asks for it and must keep it.
    EXPECT_FALSE(nonblocking(fd->get())) << c.name;
    EXPECT_EQ(write_plus(dir, std::move(*fd), c.name), c.after) << c.name;
  }
  auto kept = open_for_writing_in_place(root->get(), "log", O_WRONLY | O_APPEND | O_NONBLOCK);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(nonblocking(kept->get()));
}

TEST(InPlaceWrite, RefusesEveryOtherObjectAndLeavesItUnchanged) {
  TempDir dir;
  auto root = open_directory_chain(dir.path());
  ASSERT_TRUE(root.ok());
  write_file(dir / "settings.json", "{\"keep\":true}\n");
  // The link count belongs to the file, not to a name, so this link makes settings.json itself a
  // file with two links as well.
  ASSERT_EQ(::link((dir / "settings.json").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "settings.json").c_str(), (dir / "soft").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // The fifo has no reader. A plain blocking open for writing would wait for one, so an
  // implementation that blocks here would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"hard", "soft", "folder", "fifo"}) {
    // The O_TRUNC flags matter most here: a file emptied by the open before its links are checked
    // would be refused too late. The content check after the loops would catch that.
    for (int flags : {O_WRONLY | O_CREAT | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC,
                      O_RDWR | O_APPEND, O_RDWR | O_TRUNC}) {
      auto fd = open_for_writing_in_place(root->get(), name, flags, 0600);
      ASSERT_FALSE(fd.ok()) << name << " " << flags;
      EXPECT_EQ(fd.error().kind, InPlaceError::Kind::Unsafe) << name << " " << flags;
    }
  }
  EXPECT_EQ(read_file(dir / "settings.json"), "{\"keep\":true}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  // Still two links, so no refusal removed "hard" or put a new file in the place of either name.
  EXPECT_EQ(st.st_nlink, 2u);

  // A name that is missing without O_CREAT is an ordinary error, and nothing is created.
  auto missing = open_for_writing_in_place(root->get(), "missing", O_WRONLY | O_APPEND);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, InPlaceError::Kind::Io);
  EXPECT_TRUE(missing.error().error.is_not_found());
  EXPECT_FALSE(exists_no_follow(dir / "missing"));

  // Once the other name is gone the file is the sole name again and is written.
  ASSERT_EQ(::unlink((dir / "hard").c_str()), 0);
  auto sole = open_for_writing_in_place(root->get(), "settings.json", O_WRONLY | O_APPEND);
  ASSERT_TRUE(sole.ok());
}

TEST(InPlaceWrite, ChecksAnOpenDescriptor) {
  TempDir dir;
  write_file(dir / "a", "a");
  UniqueFd a(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(require_sole_regular_file(a.get()).ok());
  // The link is made after the descriptor was opened and checked. The same descriptor must now be
  // refused, so the answer has to come from the file's present state.
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  auto linked = require_sole_regular_file(a.get());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().kind, InPlaceError::Kind::Unsafe);
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(require_sole_regular_file(folder.get()).error().kind, InPlaceError::Kind::Unsafe);
  // A descriptor that cannot be examined is reported as Io with the system's code, apart from
  // Unsafe, which stands for an object that was examined and refused.
  auto closed = require_sole_regular_file(-1);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, InPlaceError::Kind::Io);
  EXPECT_EQ(closed.error().error.code, EBADF);

  // Filled in by hand, because the predicate needs no real file. For a regular file only a count
  // of exactly 1 passes.
  FileStatus status;
  status.kind = FileKind::Regular;
  status.link_count = 1;
  EXPECT_TRUE(is_sole_regular_file(status));
  status.link_count = 0;  // an unlinked file is no longer anybody's name
  EXPECT_FALSE(is_sole_regular_file(status));
  status.link_count = 2;
  EXPECT_FALSE(is_sole_regular_file(status));
}

}  // namespace
}  // namespace qelvo::platform
