#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "launcher-updater/lib/archive_copy_name.hpp"
#include "launcher-updater/lib/test_hooks.hpp"
#include "launcher-updater/program/archive.hpp"
#include "launcher-updater/tests/support.hpp"
#include "launcher-updater/tests/zip_craft.hpp"
#include "platform/base/sha256_test_hooks.hpp"

namespace qelvo::updater {
namespace {

using testing::craft_zip;
using testing::CraftedEntry;
using testing::exists_no_follow;
using testing::is_executable;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::zip_tool;

const std::string kRoot = "qelvo-launcher-windows-i686/";
const std::string kLauncher = kRoot + "qelvo-launcher.exe";
const std::string kUpdater = kRoot + "qelvo-launcher-updater.exe";

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_ / "src";
    write_file(src_ + "/" + kLauncher, std::string(20000, 'L') + "launcher", 0755);
    write_file(src_ + "/" + kUpdater, "updater program", 0755);
    stage_ = dir_ / "stage";
    ::mkdir(stage_.c_str(), 0755);
  }
  std::string archive_path() const { return dir_ / "update.zip"; }
  // The folder the archive lies in, where its private copy is made.
  int work_dir_fd() {
    if (!work_dir_.valid())
      work_dir_ = UniqueFd(::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return work_dir_.get();
  }

  // The archive's private copy: a file of `size` bytes on the work folder's disk, mode 0600,
  // without a name, and no name can be given to it.
  void expect_private_copy(int fd, std::size_t size) {
    struct stat copy_st {};
    struct stat dir_st {};
    ASSERT_EQ(::fstat(fd, &copy_st), 0);
    ASSERT_EQ(::stat(dir_.path().c_str(), &dir_st), 0);
    EXPECT_EQ(copy_st.st_nlink, 0u);
    EXPECT_EQ(copy_st.st_dev, dir_st.st_dev);
    EXPECT_EQ(copy_st.st_size, static_cast<off_t>(size));
    EXPECT_EQ(copy_st.st_mode & 0777, 0600u);
    const std::string through_proc = "/proc/self/fd/" + std::to_string(fd);
    EXPECT_NE(::linkat(AT_FDCWD, through_proc.c_str(), AT_FDCWD, (dir_ / "named.zip").c_str(),
                       AT_SYMLINK_FOLLOW),
              0);
  }

  Status<UpdaterError> extract(const std::string& archive) {
    auto fd = open_update_archive(archive);
    if (!fd) return err(std::move(fd).error());
    return extract_update_archive(fd->get(), stage_, kUpdateLayout);
  }
  // Writes the crafted archive `name` and extracts it into a new, empty stage folder.
  Status<UpdaterError> extract_crafted(const std::string& name,
                                       const std::vector<testing::ZipSpec>& entries,
                                       const std::vector<std::size_t>& central_order = {}) {
    const std::string archive = dir_ / (name + ".zip");
    write_file(archive, testing::craft_zip_bytes(entries, central_order));
    stage_ = dir_ / (name + "-stage");
    ::mkdir(stage_.c_str(), 0755);
    return extract(archive);
  }
  void expect_refused(const std::string& archive, const std::string& text) {
    auto result = extract(archive);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().text(), text);
  }

  TempDir dir_;
  std::string src_;
  std::string stage_;
  UniqueFd work_dir_;
};

// The target of a descriptor as /proc shows it.
std::string descriptor_target(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

TEST_F(Archive, ExtractsBothFilesAsExecutables) {
  ASSERT_TRUE(zip_tool(archive_path(), src_, {"qelvo-launcher-windows-i686"}, "-r"));
  auto result = extract(archive_path());
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(read_file(stage_ + "/qelvo-launcher.exe"), read_file(src_ + "/" + kLauncher));
  EXPECT_EQ(read_file(stage_ + "/qelvo-launcher-updater.exe"), "updater program");
  EXPECT_TRUE(is_executable(stage_ + "/qelvo-launcher.exe"));
  EXPECT_TRUE(is_executable(stage_ + "/qelvo-launcher-updater.exe"));
}

TEST_F(Archive, AcceptsNoRootEntryStoredEntriesAndARepeatedRootEntry) {
  ASSERT_TRUE(zip_tool(archive_path(), src_, {kUpdater, kLauncher}, "-0"));
  EXPECT_TRUE(extract(archive_path()).ok());

  TempDir other;
  stage_ = other.path();
  ASSERT_TRUE(craft_zip(archive_path() + "2", {{kRoot, "", CraftedEntry::Directory},
                                               {kLauncher, "l"},
                                               {kRoot, "", CraftedEntry::Directory},
                                               {kUpdater, "u"}}));
  auto result = extract(archive_path() + "2");
  EXPECT_TRUE(result.ok()) << result.error().text();
}

TEST_F(Archive, RefusesEntriesOutsideTheAllowedSet) {
  write_file(src_ + "/" + kRoot + "readme.txt", "read me");
  write_file(src_ + "/" + kRoot + "bin/qelvo-launcher.exe", "nested");
  write_file(src_ + "/" + kRoot + "Qelvo-Launcher.exe", "case");
  write_file(src_ + "/qelvo-launcher.exe", "top level");
  write_file(src_ + "/outside.txt", "outside");
  ::symlink("/etc/passwd", (src_ + "/" + kRoot + "link").c_str());
  struct Case {
    std::vector<std::string> paths;
    std::string options;
    std::string entry;
  };
  const Case cases[] = {
      {{kLauncher, kUpdater, kRoot + "readme.txt"}, "", kRoot + "readme.txt"},
      {{kRoot + "bin/", kLauncher, kUpdater}, "", kRoot + "bin/"},
      {{kRoot + "bin/qelvo-launcher.exe", kUpdater}, "", kRoot + "bin/qelvo-launcher.exe"},
      {{kRoot + "Qelvo-Launcher.exe", kUpdater}, "", kRoot + "Qelvo-Launcher.exe"},
      {{"qelvo-launcher.exe", kLauncher, kUpdater}, "", "qelvo-launcher.exe"},
      {{kRoot + "../outside.txt", kLauncher, kUpdater}, "", kRoot + "../outside.txt"},
      {{kLauncher, kUpdater, kRoot + "link"}, "-y", kRoot + "link"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string archive = dir_ / ("bad" + std::to_string(n++) + ".zip");
    ASSERT_TRUE(zip_tool(archive, src_, c.paths, c.options)) << c.entry;
    TempDir fresh;
    stage_ = fresh.path();
    expect_refused(archive, "the archive has an invalid entry: " + c.entry);
  }
}

TEST_F(Archive, RefusesCraftedHostileEntries) {
  struct Case {
    std::vector<CraftedEntry> entries;
    std::string text;
  };
  const Case cases[] = {
      {{{"/etc/qelvo-launcher.exe", "x"}, {kLauncher, "l"}, {kUpdater, "u"}},
       "the archive has an invalid entry: /etc/qelvo-launcher.exe"},
      {{{kRoot + "..", "x"}, {kLauncher, "l"}, {kUpdater, "u"}},
       "the archive has an invalid entry: " + kRoot + ".."},
      {{{kRoot + "..\\qelvo-launcher.exe", "x"}, {kLauncher, "l"}, {kUpdater, "u"}},
       "the archive has an invalid entry: " + kRoot + "..\\qelvo-launcher.exe"},
      {{{kLauncher, "", CraftedEntry::Symlink, "/etc/passwd"}, {kUpdater, "u"}},
       "the archive has an invalid entry: " + kLauncher},
      {{{kRoot + "sub/", "", CraftedEntry::Directory}, {kLauncher, "l"}, {kUpdater, "u"}},
       "the archive has an invalid entry: " + kRoot + "sub/"},
      {{{kLauncher, "l"}, {kUpdater, "u"}, {kUpdater, "u2"}},
       "the archive contains qelvo-launcher-updater.exe more than once"},
      {{{kLauncher, "l"}, {kLauncher, "l2"}, {kUpdater, "u"}},
       "the archive contains qelvo-launcher.exe more than once"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string archive = dir_ / ("crafted" + std::to_string(n++) + ".zip");
    ASSERT_TRUE(craft_zip(archive, c.entries));
    TempDir fresh;
    stage_ = fresh.path();
    expect_refused(archive, c.text);
  }
}

TEST_F(Archive, ADuplicateLeavesTheFirstCopyInStage) {
  ASSERT_TRUE(craft_zip(archive_path(), {{kLauncher, "first"}, {kLauncher, "second"}}));
  expect_refused(archive_path(), "the archive contains qelvo-launcher.exe more than once");
  EXPECT_EQ(read_file(stage_ + "/qelvo-launcher.exe"), "first");
}

TEST_F(Archive, MissingFilesAreNamedInLayoutOrder) {
  ASSERT_TRUE(zip_tool(archive_path(), src_, {kLauncher}));
  expect_refused(archive_path(), "the archive does not contain qelvo-launcher-updater.exe");
  TempDir fresh;
  stage_ = fresh.path();
  ASSERT_TRUE(craft_zip(dir_ / "empty.zip", {{kRoot, "", CraftedEntry::Directory}}));
  expect_refused(dir_ / "empty.zip", "the archive does not contain qelvo-launcher.exe");
}

TEST_F(Archive, AWrongEntryIsReportedEvenWhenAFileIsAlsoMissing) {
  write_file(src_ + "/" + kRoot + "extra.bin", "extra");
  ASSERT_TRUE(zip_tool(archive_path(), src_, {kRoot + "extra.bin"}));
  expect_refused(archive_path(), "the archive has an invalid entry: " + kRoot + "extra.bin");
}

TEST_F(Archive, RefusesUnsupportedMethodsAndEncryption) {
  ASSERT_TRUE(zip_tool(archive_path(), src_, {kLauncher, kUpdater}, "-Z bzip2"));
  expect_refused(archive_path(),
                 "cannot read the ZIP update archive: unsupported Zip archive: Compression method "
                 "not supported");
  TempDir fresh;
  stage_ = fresh.path();
  ASSERT_TRUE(zip_tool(dir_ / "secret.zip", src_, {kLauncher, kUpdater}, "-P secret"));
  expect_refused(dir_ / "secret.zip",
                 "cannot read the ZIP update archive: unsupported Zip archive: Password required "
                 "to decrypt file");
}

TEST_F(Archive, DamagedDataIsAReadError) {
  ASSERT_TRUE(zip_tool(archive_path(), src_, {kLauncher, kUpdater}));
  testing::corrupt_zip_crc(archive_path(), kLauncher);
  expect_refused(archive_path(), "cannot read the update archive: Invalid checksum");

  // An entry holding more data than its headers declare is refused as well.
  TempDir fresh;
  stage_ = fresh.path();
  ASSERT_TRUE(zip_tool(dir_ / "oversize.zip", src_, {kLauncher, kUpdater}));
  testing::shrink_zip_declared_size(dir_ / "oversize.zip", kLauncher);
  auto result = extract(dir_ / "oversize.zip");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), UpdaterError::Kind::ArchiveRead) << result.error().text();
  EXPECT_EQ(result.error().text().rfind("cannot read the update archive: ", 0), 0u);
}

TEST_F(Archive, NotAZipArchive) {
  write_file(archive_path(), "this is not a zip archive at all");
  auto result = extract(archive_path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      result.error().text().rfind("cannot read the ZIP update archive: invalid Zip archive: ", 0),
      0u)
      << result.error().text();
}

TEST_F(Archive, AnExistingStageFileIsNotOverwritten) {
  ASSERT_TRUE(zip_tool(archive_path(), src_, {kLauncher, kUpdater}));
  ::symlink("/etc/passwd", (stage_ + "/qelvo-launcher.exe").c_str());
  auto result = extract(archive_path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "cannot read the update archive: " + os_error(EEXIST).text);
}

TEST_F(Archive, TheDigestIsCheckedOnAPrivateCopyThatIsExtracted) {
  ASSERT_TRUE(zip_tool(archive_path(), src_, {kLauncher, kUpdater}));
  const std::string bytes = read_file(archive_path());
  auto fd = open_update_archive(archive_path());
  ASSERT_TRUE(fd.ok());
  const auto before = std::filesystem::directory_iterator(dir_.path());
  const std::size_t names_before =
      std::distance(std::filesystem::begin(before), std::filesystem::end(before));
  auto copy = copy_verified_archive(fd->get(), work_dir_fd(), sha256::digest_of(bytes).value());
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  // The copy is a file on the disk of the work folder, not in memory, and has no name there: no
  // other process can open it, and it cannot be given a name.
  EXPECT_TRUE(descriptor_target(copy->get()).starts_with(dir_.path() + "/#"))
      << descriptor_target(copy->get());
  expect_private_copy(copy->get(), bytes.size());
  const auto after = std::filesystem::directory_iterator(dir_.path());
  EXPECT_EQ(std::distance(std::filesystem::begin(after), std::filesystem::end(after)),
            static_cast<std::ptrdiff_t>(names_before));
  EXPECT_TRUE(extract_update_archive(copy->get(), stage_, kUpdateLayout).ok());

  std::string changed = bytes;
  changed[changed.size() / 2] ^= 1;
  auto mismatch = copy_verified_archive(fd->get(), work_dir_fd(), sha256::digest_of(changed).value());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(), "the archive SHA-256 does not match the signed manifest");
#ifdef QELVO_TEST_HOOKS
  // A digest the crypto library fails is a failed read of the archive, not a mismatch.
  sha256::test_hooks::set_refuse_digests(true);
  auto unhashed = copy_verified_archive(fd->get(), work_dir_fd(), sha256::Digest{});
  sha256::test_hooks::set_refuse_digests(false);
  ASSERT_FALSE(unhashed.ok());
  EXPECT_EQ(unhashed.error().text(),
            "cannot read the update archive: SHA-256 digest failed in the crypto library");
#endif
}

// Where the file system has no unnamed files, the copy is made under a random name that is removed
// at once: no name of it is left in the folder, none can be given to it, and it is extracted as
// before. Any other failure to make the copy is the archive-read error.
TEST_F(Archive, ThePrivateCopyOnAFileSystemWithoutUnnamedFiles) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the refusal of unnamed files is compiled only into test builds";
#else
  ASSERT_TRUE(zip_tool(archive_path(), src_, {kLauncher, kUpdater}));
  const std::string bytes = read_file(archive_path());
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      found.push_back(entry.path().filename());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> names_before = names();
  struct RefusalCase {
    int refusal;
    bool copied;
  };
  for (const RefusalCase c :
       {RefusalCase{EOPNOTSUPP, true}, RefusalCase{EISDIR, true}, RefusalCase{EACCES, false}}) {
    SCOPED_TRACE(c.refusal);
    refuse_unnamed_files(c.refusal);
    auto fd = open_update_archive(archive_path());
    ASSERT_TRUE(fd.ok());
    auto copy = copy_verified_archive(fd->get(), work_dir_fd(), sha256::digest_of(bytes).value());
    refuse_unnamed_files(0);
    if (!c.copied) {
      ASSERT_FALSE(copy.ok());
      EXPECT_EQ(copy.error().text(), "cannot read the update archive: " + os_error(c.refusal).text);
      continue;
    }
    ASSERT_TRUE(copy.ok()) << copy.error().text();
    // The name it had is one that the launcher's clean-up of the folder removes when an updater
    // ended before the name was gone.
    const std::string target = descriptor_target(copy->get());
    const std::string folder = dir_.path() + "/";
    constexpr std::string_view kDeleted = " (deleted)";
    ASSERT_TRUE(target.starts_with(folder) && target.ends_with(kDeleted)) << target;
    EXPECT_TRUE(is_archive_copy_name(std::string_view(target).substr(
        folder.size(), target.size() - folder.size() - kDeleted.size())))
        << target;
    expect_private_copy(copy->get(), bytes.size());
    EXPECT_EQ(names(), names_before);
    std::filesystem::remove_all(stage_);
    ::mkdir(stage_.c_str(), 0755);
    EXPECT_TRUE(extract_update_archive(copy->get(), stage_, kUpdateLayout).ok());
    EXPECT_EQ(read_file(stage_ + "/qelvo-launcher-updater.exe"), "updater program");
  }
#endif
}

TEST_F(Archive, UnreadableArchivePaths) {
  auto missing = open_update_archive(dir_ / "missing.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "cannot read the update archive: " + os_error(ENOENT).text);
  auto directory = open_update_archive(dir_.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(),
            "cannot read the update archive: expected a regular update file");
}

// The central directory decides: its names in its order meet the entry rules, and a local header
// that disagrees with its record is refused.
TEST_F(Archive, CentralDirectoryAndLocalHeadersMustAgree) {
  using testing::ZipSpec;
  const std::string readme = kRoot + "readme.txt";
  struct Case {
    std::vector<ZipSpec> entries;
    std::vector<std::size_t> central_order;
    std::string text;  // the whole text, or the beginning of an ArchiveZip text
  };
  const std::string zip_invalid = "cannot read the ZIP update archive: invalid Zip archive: ";
  const Case cases[] = {
      // Another name in the central directory than in the local header.
      {{{readme, "l", kLauncher}, {kUpdater, "u"}}, {}, zip_invalid},
      {{{kLauncher, "l", readme}, {kUpdater, "u"}}, {}, zip_invalid},
      // The launcher listed twice, both records naming one local header.
      {{{kLauncher, "l"}, {kUpdater, "u"}, {kLauncher, "", {}, true, false, {}, 0}},
       {},
       zip_invalid},
      // A NUL inside a name.
      {{{kLauncher + std::string("\0x", 2), "l"}, {kUpdater, "u"}},
       {},
       "the archive has an invalid entry: " + kLauncher + "\\x00x"},
      // The central directory's order: its first entry is the one refused.
      {{{kLauncher, "l"}, {kLauncher, "l2"}, {readme, "r"}, {kUpdater, "u"}},
       {2, 0, 1, 3},
       "the archive has an invalid entry: " + readme},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    auto result = extract_crafted("disagree" + std::to_string(n++), c.entries, c.central_order);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text().substr(0, c.text.size()), c.text) << result.error().text();
    if (c.text != zip_invalid) {
      EXPECT_EQ(result.error().text(), c.text);
    }
  }
}

// An entry whose header and data lie anywhere in the range of an entry opened before, however far
// back and in either order, is refused; directory entries take part like files.
TEST_F(Archive, OverlappingEntriesAreRefusedInAnyOrder) {
  using testing::ZipSpec;
  const ZipSpec inner{kUpdater, "u", {}, false};
  // The launcher's stored data holds the updater's local header and data, then more bytes.
  const ZipSpec outer{kLauncher, testing::craft_local_entry(inner) + "tail", {}, false};
  // The updater's record naming the copy inside the launcher's data, the launcher being `outer_at`.
  const auto inside = [&](int outer_at) {
    ZipSpec e = inner;
    e.inside_data_of = outer_at;
    return e;
  };
  ZipSpec repeated_root{kRoot, ""};
  repeated_root.shares_local_of = 0;
  struct Case {
    std::vector<ZipSpec> entries;
    std::vector<std::size_t> central_order;
  };
  const Case cases[] = {
      // Inside the launcher, opened right after it.
      {{outer, inside(0)}, {}},
      // Around the updater opened before it: it begins earlier and ends later.
      {{outer, inside(0)}, {1, 0}},
      // Inside the launcher, with a root entry after it in the archive opened in between.
      {{outer, {kRoot, ""}, inside(0)}, {}},
      // Around the updater, with the root entry before and after.
      {{{kRoot, ""}, outer, {kRoot, ""}, inside(1)}, {0, 3, 2, 1}},
      // Two directory records naming one local header.
      {{{kRoot, ""}, {kLauncher, "l"}, {kUpdater, "u"}, repeated_root}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    auto result = extract_crafted("overlap" + std::to_string(n++), c.entries, c.central_order);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "cannot read the ZIP update archive: invalid Zip archive: entries overlap");
  }
  // The same entries without the overlapping record are taken.
  auto result = extract_crafted("apart", {{kRoot, ""}, outer, {kRoot, ""}, inner});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(read_file(stage_ + "/qelvo-launcher.exe"), outer.content);
}

// Data beyond an entry's declared size is never written: the copy stops there and is refused.
TEST_F(Archive, AnEntryLongerThanDeclaredStopsAtTheDeclaredSize) {
  using testing::ZipSpec;
  const std::string content(40000, 'x');
  for (bool deflate : {true, false}) {
    SCOPED_TRACE(deflate ? "deflate" : "stored");
    const std::string archive = dir_ / (deflate ? "long-deflate.zip" : "long-stored.zip");
    write_file(archive, testing::craft_zip_bytes({{kLauncher, content, {}, deflate, false, 1000},
                                                  {kUpdater, "u", {}, deflate}}));
    TempDir fresh;
    stage_ = fresh.path();
    auto result = extract(archive);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().kind() == UpdaterError::Kind::ArchiveRead ||
                result.error().kind() == UpdaterError::Kind::ArchiveZip)
        << result.error().text();
    EXPECT_LE(read_file(stage_ + "/qelvo-launcher.exe").size(), 1000u);
  }
}

// A refused name is shown as decoded (IBM PC code page without the UTF-8 flag), with bytes that are
// not UTF-8 and control characters escaped.
TEST_F(Archive, RefusedNamesAreShownDecoded) {
  using testing::ZipSpec;
  struct Case {
    ZipSpec entry;
    std::string shown;
  };
  const Case cases[] = {
      {{kRoot + "\x81"
                "ber.txt",
        "x"},
       kRoot + "\xC3\xBC"
               "ber.txt"},
      {{kRoot + "\xC3\xA9t\xC3\xA9.txt", "x", {}, true, true}, kRoot + "\xC3\xA9t\xC3\xA9.txt"},
      {{kRoot + "bad\xFF.txt", "x", {}, true, true}, kRoot + "bad\\xff.txt"},
      {{kRoot + "line\nbreak", "x", {}, true, true}, kRoot + "line\\x0abreak"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string archive = dir_ / ("name" + std::to_string(n++) + ".zip");
    write_file(archive, testing::craft_zip_bytes({c.entry, {kLauncher, "l"}, {kUpdater, "u"}}));
    TempDir fresh;
    stage_ = fresh.path();
    expect_refused(archive, "the archive has an invalid entry: " + c.shown);
  }
}

// What is extracted is what was hashed, even when the file is rewritten in place afterwards.
TEST_F(Archive, ARewrittenArchiveStillExtractsWhatWasHashed) {
  ASSERT_TRUE(zip_tool(archive_path(), src_, {kLauncher, kUpdater}, "-0"));
  const std::string bytes = read_file(archive_path());
  write_file(src_ + "/" + kLauncher, std::string(20000, 'E') + "launcher", 0755);
  ASSERT_TRUE(zip_tool(dir_ / "evil.zip", src_, {kLauncher, kUpdater}, "-0"));
  const std::string evil = read_file(dir_ / "evil.zip");
  ASSERT_EQ(evil.size(), bytes.size());

  auto fd = open_update_archive(archive_path());
  ASSERT_TRUE(fd.ok());
  auto copy = copy_verified_archive(fd->get(), work_dir_fd(), sha256::digest_of(bytes).value());
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  {
    int out = ::open(archive_path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::pwrite(out, evil.data(), evil.size(), 0), static_cast<ssize_t>(evil.size()));
    ::close(out);
  }
  auto result = extract_update_archive(copy->get(), stage_, kUpdateLayout);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(sha256::hex_of(read_file(stage_ + "/qelvo-launcher.exe")).value(),
            sha256::hex_of(std::string(20000, 'L') + "launcher").value());
}

// The archive itself: a link is never followed, and a file larger than any update is refused
// before it is read.
TEST_F(Archive, LinksAndOversizedArchivesAreRefusedAtOnce) {
  ASSERT_TRUE(zip_tool(archive_path(), src_, {kLauncher, kUpdater}));
  ::symlink(archive_path().c_str(), (dir_ / "link.zip").c_str());
  auto linked = open_update_archive(dir_ / "link.zip");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().text(), "cannot read the update archive: " + os_error(ELOOP).text);

  const std::string sparse = dir_ / "sparse.zip";
  write_file(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), 40ll << 30), 0);
  auto opened = open_update_archive(sparse);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text(),
            "cannot read the update archive: the update archive is larger than 268435456 bytes");
}

}  // namespace
}  // namespace qelvo::updater
