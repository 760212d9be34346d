#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher-updater/program/archive.hpp"
#include "launcher-updater/tests/support.hpp"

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

  Status<UpdaterError> extract(const std::string& archive) {
    auto fd = open_update_archive(archive);
    if (!fd) return err(std::move(fd).error());
    return extract_update_archive(fd->get(), stage_, kUpdateLayout);
  }
  void expect_refused(const std::string& archive, const std::string& text) {
    auto result = extract(archive);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().text(), text);
  }

  TempDir dir_;
  std::string src_;
  std::string stage_;
};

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

TEST_F(Archive, DigestIsCheckedOnTheSameDescriptor) {
  ASSERT_TRUE(zip_tool(archive_path(), src_, {kLauncher, kUpdater}));
  const std::string bytes = read_file(archive_path());
  auto fd = open_update_archive(archive_path());
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(verify_archive_digest(fd->get(), sha256::digest_of(bytes)).ok());
  // The same descriptor, read again from its start, extracts.
  EXPECT_TRUE(extract_update_archive(fd->get(), stage_, kUpdateLayout).ok());

  std::string changed = bytes;
  changed[changed.size() / 2] ^= 1;
  auto mismatch = verify_archive_digest(fd->get(), sha256::digest_of(changed));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(), "the archive SHA-256 does not match the signed manifest");
}

TEST_F(Archive, UnreadableArchivePaths) {
  auto missing = open_update_archive(dir_ / "missing.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "cannot read the update archive: " + os_error(ENOENT).text);
  auto directory = open_update_archive(dir_.path());
  ASSERT_TRUE(directory.ok());  // opening works on Linux; reading it does not
  auto read = verify_archive_digest(directory->get(), sha256::Digest{});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "cannot read the update archive: " + os_error(EISDIR).text);
}

}  // namespace
}  // namespace qelvo::updater
