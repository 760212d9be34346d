/*
 * Tests the path rules from plain text up to open files: first how a path is normalised, then the
 * check of each folder on the way, then inspecting, opening and reading the file at the end.
 * Links, pipes, sockets and folders are created for real, and the path in the error shows which
 * component was refused. The last group of file tests uses a hook that runs between the inspection
 * and the open, where it swaps or resizes the file to prove that the change is noticed. The
 * fixture removes that hook after each test.
 */
#include "launcher-core/files/safe_paths.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "launcher-core/files/test_hooks.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::files {
namespace {

using Kind = ContentFileError::Kind;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

std::string cwd() {
  char buf[4096];
  EXPECT_NE(::getcwd(buf, sizeof buf), nullptr);
  return buf;
}

TEST(AbsoluteLexicalPath, RefusesDotDotAndDropsDot) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // none: UnsafePath naming the given path
  };
  // ".." is refused even where the text would resolve neatly, as in the first case, because behind
  // a link it could lead to another folder. "." and repeated or trailing slashes are dropped, so
  // "/./." becomes "/". The last case gives its length, 9, to keep the NUL and the "y" behind it.
  const Case cases[] = {
      {"/data/../data/x.json", std::nullopt},
      {"/data/..", std::nullopt},
      {"../x.json", std::nullopt},
      {"/data/./x.json", "/data/x.json"},
      {"//data//x.json/", "/data/x.json"},
      {"/", "/"},
      {"/./.", "/"},
      {std::string("/data/x\0y", 9), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = absolute_lexical_path(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().kind, Kind::UnsafePath);
      // The error carries the path exactly as given, not a partly normalised form.
      EXPECT_EQ(r.error().path, c.in);
    }
  }
}

TEST(AbsoluteLexicalPath, JoinsRelativePathsToTheCurrentDirectory) {
  // In the root folder the base must be empty, or the expected path would start with two slashes.
  // From /tmp, "x.json" gives "/tmp/x.json"; from "/", it gives "/x.json".
  const std::string base = cwd() == "/" ? "" : cwd();
  EXPECT_EQ(*absolute_lexical_path("x.json"), base + "/x.json");
  EXPECT_EQ(*absolute_lexical_path("./a/./x.json"), base + "/a/x.json");
}

// An empty path is a name never given: it is not found, as for the system's own calls, wherever
// the process runs; never the working directory (here a plain folder that would pass the chain).
TEST(AbsoluteLexicalPath, TheEmptyPathNamesNothing) {
  TempDir dir;
  const qelvo::testing::WorkingDirectory inside(dir.path());
  const std::string not_found = "launcher content I/O failed: No such file or directory (os error 2)";
  auto absolute = absolute_lexical_path("");
  ASSERT_FALSE(absolute.ok()) << *absolute;
  EXPECT_EQ(absolute.error().kind, Kind::Io);
  EXPECT_EQ(absolute.error().text(), not_found);
  auto chain = check_directory_chain("");
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().text(), not_found);
}

TEST(ContentFileErrorText, MatchesTheFixedTexts) {
  EXPECT_EQ(ContentFileError::unsafe_path("/a/b").text(),
            "launcher content path is redirected or unsafe: /a/b");
  // The lower bound in the text is fixed at 1, so an empty file is outside the limit too.
  EXPECT_EQ(ContentFileError::size_outside_limit("/a/b", 5, 4).text(),
            "launcher content file /a/b has size 5, outside 1..=4");
  EXPECT_EQ(ContentFileError::changed_while_read("/a/b").text(),
            "launcher content file changed while it was read: /a/b");
  EXPECT_EQ(ContentFileError::refuses_to_replace("/a/b").text(),
            "launcher content refuses to replace existing output: /a/b");
  EXPECT_EQ(ContentFileError::io_error(platform::OsError::of(ENOENT)).text(),
            "launcher content I/O failed: No such file or directory (os error 2)");
  // The literal is split because "b" is a hex digit and would be read as part of the \xff escape.
  // The byte 0xFF is not valid UTF-8, so the text shows U+FFFD, encoded as EF BF BD, in its place.
  EXPECT_EQ(ContentFileError::unsafe_path("/a/\xff"
                                          "b")
                .text(),
            "launcher content path is redirected or unsafe: /a/\xEF\xBF\xBD"
            "b");
}

TEST(ReadBoundedFile, ReadsAtTheLimitAndRefusesOutsideIt) {
  TempDir dir;
  write_file(dir / "at", std::string(16, 'a'));
  write_file(dir / "over", std::string(17, 'b'));
  write_file(dir / "empty", "");

  // The limit is inclusive: 16 bytes pass, while 17 and 0 are refused with the actual size in the
  // error.
  auto at = read_bounded_file(dir / "at", 16);
  ASSERT_TRUE(at.ok()) << at.error().text();
  ASSERT_TRUE(at->has_value());
  EXPECT_EQ(**at, std::string(16, 'a'));

  auto over = read_bounded_file(dir / "over", 16);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, Kind::SizeOutsideLimit);
  EXPECT_EQ(over.error().size, 17u);
  EXPECT_EQ(over.error().text(),
            "launcher content file " + (dir / "over") + " has size 17, outside 1..=16");

  auto empty = read_bounded_file(dir / "empty", 16);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, Kind::SizeOutsideLimit);
  EXPECT_EQ(empty.error().size, 0u);
}

TEST(ReadBoundedFile, MissingFileIsNoneButOpeningItIsNotFound) {
  TempDir dir;
  auto r = read_bounded_file(dir / "missing.json", 4096);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // A missing parent folder gives the same empty answer as a missing file, not an error.
  auto missing_parent = read_bounded_file(dir / "nothere/missing.json", 4096);
  ASSERT_TRUE(missing_parent.ok());
  EXPECT_FALSE(missing_parent->has_value());

  // Opening has no empty answer to give, so the same absence becomes an I/O error that callers can
  // recognise with is_not_found.
  auto o = open_regular_file(dir / "missing.json");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().kind, Kind::Io);
  EXPECT_TRUE(o.error().is_not_found());
}

// What may sit at the final component: only a regular file passes.
TEST(SafePaths, RefusesEverythingButARegularFileAtTheFinalName) {
  TempDir dir;
  write_file(dir / "real", "content");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // A dangling link must be refused as unsafe; following it would make it look like a missing
  // file.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir / "sock";
  // The socket address holds its path in a small fixed array. The strict comparison keeps room for
  // the ending NUL; a longer path would be cut and the socket created under another name.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (const std::string name : {"link", "dangling", "folder", "fifo", "sock"}) {
    const std::string p = dir / name;
    auto len = regular_file_len(p);
    ASSERT_FALSE(len.ok()) << name;
    EXPECT_EQ(len.error().kind, Kind::UnsafePath) << name;
    EXPECT_EQ(len.error().path, p);

    // Opening a pipe for reading normally waits for a writer, so a check that came too late could
    // show up here as a hang.
    auto read = read_bounded_file(p, 4096);
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error().kind, Kind::UnsafePath) << name;

    auto open = open_regular_file(p);
    ASSERT_FALSE(open.ok()) << name;
    EXPECT_EQ(open.error().kind, Kind::UnsafePath) << name;
    EXPECT_EQ(open.error().path, p);

    auto id = path_volume_file_id(p);
    ASSERT_FALSE(id.ok()) << name;
    EXPECT_EQ(id.error().kind, Kind::UnsafePath) << name;
  }
  ::close(sock);
  // The target of the refused link reads normally, so the refusal above came from the link and not
  // from the file.
  EXPECT_EQ(**read_bounded_file(dir / "real", 4096), "content");
}

TEST(SafePaths, NamesTheRedirectedAncestorNotTheFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  write_file(dir / "real/x.json", "{}");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);
  write_file(dir / "plainfile", "x");

  // The error names the folder that is a link, so the message points at the component to look at,
  // not at the file behind it.
  auto r = open_regular_file(dir / "linked/x.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::UnsafePath);
  EXPECT_EQ(r.error().path, dir / "linked");

  auto chain = check_directory_chain(dir / "linked");
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().path, dir / "linked");

  // A regular file used as a folder is reported as unsafe, with that file named, and not as a
  // plain I/O error.
  auto through_file = open_regular_file(dir / "plainfile/x.json");
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.error().kind, Kind::UnsafePath);
  EXPECT_EQ(through_file.error().path, dir / "plainfile");

  // A missing folder is told apart from a redirected one: it is a not-found error.
  auto missing = check_directory_chain(dir / "real/nothere");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_TRUE(check_directory_chain(dir / "real").ok());
}

TEST(OpenRegularFile, RefusesTheRootFolder) {
  // The root has no final name to open, as split_parent also shows by returning nothing for it.
  auto r = open_regular_file("/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::UnsafePath);
  EXPECT_EQ(r.error().path, "/");
}

TEST(OpenRegularFile, AnswersTheFileAndItsIdentity) {
  TempDir dir;
  write_file(dir / "f", "hello");
  auto f = open_regular_file(dir / "./f");
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->size, 5u);
  auto by_path = path_volume_file_id(dir / "f");
  auto by_handle = handle_volume_file_id(f->fd.get());
  ASSERT_TRUE(by_path.ok() && by_handle.ok());
  // The identity must be the same by path and by descriptor, since comparing the two is how a
  // swapped file can be told from the inspected one.
  EXPECT_EQ(*by_path, *by_handle);
  // The descriptor must be closed on exec, so that programs started by this process do not inherit
  // it.
  EXPECT_NE(::fcntl(f->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

#ifdef QELVO_TEST_HOOKS
class SwapBetweenInspectionAndOpen : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT and before dir is destroyed. The hooks refer to this fixture,
  // so one left behind would act on a folder and an object that no longer exist.
  void TearDown() override { test_hooks::set_before_open({}); }
  TempDir dir;
};

TEST_F(SwapBetweenInspectionAndOpen, AnotherFileOfTheSameSizeIsChangedWhileRead) {
  write_file(dir / "f", "aaaa");
  write_file(dir / "other", "bbbb");
  test_hooks::set_before_open([&](const std::string& path) {
    EXPECT_EQ(path, dir / "f");
    // Both files hold four bytes, so the size gives nothing away; the rename puts a different file
    // under the name and only its identity differs.
    ASSERT_EQ(::rename((dir / "other").c_str(), (dir / "f").c_str()), 0);
  });
  auto r = open_regular_file(dir / "f");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::ChangedWhileRead);
  EXPECT_EQ(r.error().path, dir / "f");

  // The rename consumed "other", and the hook is still set. Creating it again lets the bounded
  // read meet the same swap.
  write_file(dir / "other", "cccc");
  auto bounded = read_bounded_file(dir / "f", 100);
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().kind, Kind::ChangedWhileRead);
}

TEST_F(SwapBetweenInspectionAndOpen, AResizedFileIsChangedWhileRead) {
  write_file(dir / "f", "aaaa");
  // The file grows from 4 to 6 bytes after its inspection. Both sizes are within the limit of 100,
  // so the error must come from the change and not from the limit.
  test_hooks::set_before_open([&](const std::string&) { write_file(dir / "f", "aaaaaa"); });
  auto r = read_bounded_file(dir / "f", 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::ChangedWhileRead);
}

TEST_F(SwapBetweenInspectionAndOpen, ALinkSwappedInIsUnsafe) {
  write_file(dir / "f", "aaaa");
  write_file(dir / "target", "bbbb");
  test_hooks::set_before_open([&](const std::string&) {
    ASSERT_EQ(::unlink((dir / "f").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "f").c_str()), 0);
  });
  // A link is unsafe whenever it turns up, so this swap is not reported as a changed file.
  auto r = open_regular_file(dir / "f");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::UnsafePath);
}

TEST_F(SwapBetweenInspectionAndOpen, AFifoSwappedInDoesNotBlockAndIsUnsafe) {
  write_file(dir / "f", "aaaa");
  test_hooks::set_before_open([&](const std::string&) {
    ASSERT_EQ(::unlink((dir / "f").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0600), 0);
  });
  // No writer ever opens the pipe, so a blocking open would never return and the test would hang
  // instead of failing.
  auto r = open_regular_file(dir / "f");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::UnsafePath);
}
#endif

TEST(VerbatimPath, RefusesOverlongPaths) {
  EXPECT_EQ(*verbatim_path("/a/./b"), "/a/b");
  // With the slash this is 32766 characters, the longest path accepted; one more is refused.
  const std::string longest = "/" + std::string(32765, 'a');
  EXPECT_TRUE(verbatim_path(longest).ok());
  auto too_long = verbatim_path(longest + "a");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind, Kind::UnsafePath);
}

TEST(SplitParent, SplitsAbsolutePaths) {
  EXPECT_EQ(split_parent("/a/b")->parent, "/a");
  EXPECT_EQ(split_parent("/a/b")->name, "b");
  EXPECT_EQ(split_parent("/x")->parent, "/");
  // The root has neither parent nor name, so callers must test the result before using it.
  EXPECT_FALSE(split_parent("/").has_value());
  // Joining to the root must not double the slash.
  EXPECT_EQ(join_path("/", "x"), "/x");
  EXPECT_EQ(join_path("/a", "x"), "/a/x");
}

}  // namespace
}  // namespace qelvo::files
