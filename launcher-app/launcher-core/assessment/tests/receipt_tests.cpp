#include "launcher-core/assessment/receipt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/files/test_hooks.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::assessment {
namespace {

using qelvo::testing::read_file;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

const std::string kManifest(64, 'a');
const std::string kRoot(64, 'b');
const std::string kDigest(64, 'c');

content_v2::VerifiedRelease release(std::uint64_t sequence = 7,
                                    ClientPlatform platform = ClientPlatform::Windows,
                                    std::string manifest = kManifest) {
  content_v2::VerifiedRelease r;
  r.manifestSha256 = std::move(manifest);
  r.sequence = sequence;
  r.platform = platform;
  return r;
}

files::FileChangeStamp stamp_of(const std::string& path) {
  auto file = files::open_regular_file(path);
  EXPECT_TRUE(file.ok()) << path;
  return *files::file_change_stamp_of(file->fd.get());
}

struct Archive {
  TempDir dir;
  std::string path = dir / "game_pak";
  std::string receipt = dir / "game-pak-verification-v1.json";
  FileIdentity identity{12, kDigest};
  Archive() { write_file(path, "game archive"); }
  // Records a receipt for the archive as it is now.
  void record() {
    ASSERT_TRUE(record_verification_receipt(receipt, release(), kRoot, identity, stamp_of(path))
                    .ok());
  }
  std::optional<std::size_t> reuse(const content_v2::VerifiedRelease& r = release(),
                                   const std::string& root = kRoot) {
    const std::array<FileIdentity, 2> candidates{FileIdentity{12, std::string(64, 'd')},
                                                 identity};
    return reuse_verification_receipt(receipt, r, root, candidates, stamp_of(path));
  }
};

TEST(Receipt, WritesTheExactCanonicalBytes) {
  TempDir dir;
  const std::string path = dir / "game-pak-verification-v1.json";
  files::UnixChangeStamp stamp{1, 2, 12, 3, 4, 5, 6, 1};
  ASSERT_TRUE(record_verification_receipt(path, release(), kRoot, FileIdentity{12, kDigest},
                                          files::FileChangeStamp{stamp})
                  .ok());
  EXPECT_EQ(read_file(path),
            "{\"schemaVersion\":1,\"manifestSha256\":\"" + kManifest +
                "\",\"sequence\":7,\"platform\":\"windows\",\"clientRootSha256\":\"" + kRoot +
                "\",\"targetId\":\"game-pak\",\"identity\":{\"size\":12,\"sha256\":\"" + kDigest +
                "\"},\"stamp\":{\"platform\":\"unix\",\"device\":1,\"inode\":2,\"size\":12,"
                "\"modified_seconds\":3,\"modified_nanoseconds\":4,\"changed_seconds\":5,"
                "\"changed_nanoseconds\":6,\"link_count\":1}}\n");
  auto back = read_verification_receipt(path);
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ((*back)->identity, (FileIdentity{12, kDigest}));
  EXPECT_EQ((*back)->stamp, files::FileChangeStamp{stamp});
}

TEST(Receipt, UnchangedArchiveIsVouchedFor) {
  Archive a;
  a.record();
  EXPECT_EQ(a.reuse(), std::optional<std::size_t>(1));
}

TEST(Receipt, AnyChangeOfTheArchiveEndsReuse) {
  const std::array<std::pair<const char*, void (*)(const std::string&)>, 4> changes{{
      {"touch",
       [](const std::string& p) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"replace by a copy",
       [](const std::string& p) {
         write_file(p + ".new", read_file(p));
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       }},
      {"hard link", [](const std::string& p) { ASSERT_EQ(::link(p.c_str(), (p + "2").c_str()), 0); }},
      {"size", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 13), 0); }},
  }};
  for (const auto& [name, change] : changes) {
    Archive a;
    a.record();
    ASSERT_TRUE(a.reuse().has_value()) << name;
    change(a.path);
    EXPECT_FALSE(a.reuse().has_value()) << name;
  }
}

TEST(Receipt, OnlyTheSameReleaseRootAndCandidateAreVouchedFor) {
  Archive a;
  a.record();
  EXPECT_FALSE(a.reuse(release(8)).has_value());
  EXPECT_FALSE(a.reuse(release(7, ClientPlatform::LinuxProton)).has_value());
  EXPECT_FALSE(a.reuse(release(7, ClientPlatform::Windows, std::string(64, 'e'))).has_value());
  EXPECT_FALSE(a.reuse(release(), std::string(64, 'f')).has_value());
  const std::array<FileIdentity, 1> others{FileIdentity{12, std::string(64, '0')}};
  EXPECT_FALSE(
      reuse_verification_receipt(a.receipt, release(), kRoot, others, stamp_of(a.path)));
}

TEST(Receipt, ReceiptsOfAnotherSchemaOrTargetAreNotUsed) {
  for (auto edit : {+[](VerificationReceipt& r) { r.schemaVersion = 2; },
                    +[](VerificationReceipt& r) { r.targetId = TargetId::CrySystem; }}) {
    Archive a;
    VerificationReceipt r;
    r.manifestSha256 = kManifest;
    r.sequence = 7;
    r.clientRootSha256 = kRoot;
    r.identity = a.identity;
    r.stamp = stamp_of(a.path);
    edit(r);
    write_file(a.receipt, *verification_receipt_bytes(r));
    EXPECT_TRUE(read_verification_receipt(a.receipt).ok());
    EXPECT_FALSE(a.reuse().has_value());
  }
}

TEST(Receipt, AnythingButTheCanonicalBytesIsInvalidAndIgnored) {
  Archive a;
  a.record();
  const std::string good = read_file(a.receipt);
  const std::string body = good.substr(0, good.size() - 1);
  const std::string spaced = "{\"schemaVersion\": 1" + body.substr(std::string("{\"schemaVersion\":1").size());
  const std::vector<std::string> bad{
      body,                                    // no LF
      good + "\n",                             // a second LF
      body + "\r\n",                           // CR
      " " + good,                              // a blank first
      spaced,                                  // a blank inside
      "{\"schemaVersion\":01" + body.substr(18) + "\n",  // leading zero
      body.substr(0, body.size() - 1) + ",\"extra\":1}\n",
      "{\"a\":\"\xc3\xa9\"}\n",                // not ASCII
      "[1]\n",
      "not json\n",
  };
  for (const std::string& bytes : bad) {
    write_file(a.receipt, bytes);
    auto r = read_verification_receipt(a.receipt);
    ASSERT_FALSE(r.ok()) << bytes;
    EXPECT_EQ(r.error().text(), "the game archive verification receipt is invalid") << bytes;
    EXPECT_FALSE(a.reuse().has_value()) << bytes;
  }
  write_file(a.receipt, std::string(4097, ' '));
  auto large = read_verification_receipt(a.receipt);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().text().rfind(
                "the game archive verification receipt could not be accessed: launcher content "
                "file ",
                0),
            0u)
      << large.error().text();
  EXPECT_FALSE(a.reuse().has_value());
}

TEST(Receipt, AbsentReceiptIsNoneAndAFolderIsAnAccessError) {
  TempDir dir;
  auto none = read_verification_receipt(dir / "receipt.json");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_EQ(::mkdir((dir / "receipt.json").c_str(), 0700), 0);
  auto folder = read_verification_receipt(dir / "receipt.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), VerificationReceiptError::Kind::Access);
}

TEST(Receipt, RecordRefusesSizesThatDoNotMatchAndKeepsTheOldFile) {
  Archive a;
  a.record();
  const std::string before = read_file(a.receipt);
  for (FileIdentity id : {FileIdentity{0, kDigest}, FileIdentity{13, kDigest}}) {
    auto r = record_verification_receipt(a.receipt, release(9), kRoot, id, stamp_of(a.path));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), VerificationReceiptError::Kind::Invalid);
    EXPECT_EQ(read_file(a.receipt), before);
  }
}

#ifdef QELVO_TEST_HOOKS
TEST(Receipt, FailedWriteLeavesTheOldReceipt) {
  Archive a;
  a.record();
  const std::string before = read_file(a.receipt);
  files::test_hooks::set_write_fault_after(20);
  auto r = record_verification_receipt(a.receipt, release(9), kRoot, a.identity,
                                       stamp_of(a.path));
  files::test_hooks::set_write_fault_after(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VerificationReceiptError::Kind::Access);
  EXPECT_EQ(read_file(a.receipt), before);
  EXPECT_EQ(a.reuse(), std::optional<std::size_t>(1));
}
#endif

TEST(Receipt, DiscardRemovesAFileAndRefusesAFolder) {
  Archive a;
  ASSERT_TRUE(discard_file(a.receipt).ok());
  write_file(a.receipt, "x");
  ASSERT_TRUE(discard_file(a.receipt).ok());
  EXPECT_FALSE(qelvo::testing::exists_no_follow(a.receipt));
  ASSERT_EQ(::mkdir(a.receipt.c_str(), 0700), 0);
  auto r = discard_file(a.receipt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "the game archive verification receipt could not be accessed: launcher content path "
            "is redirected or unsafe: " +
                a.receipt);
}

}  // namespace
}  // namespace qelvo::assessment
