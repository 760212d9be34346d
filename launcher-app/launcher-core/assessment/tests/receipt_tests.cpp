#include "launcher-core/assessment/receipt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>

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

// A moment an hour after both times of `stamp`: the archive was hashed long after its last write.
FileSystemTime an_hour_after(const files::FileChangeStamp& stamp) {
  const auto& s = std::get<files::UnixChangeStamp>(stamp);
  return FileSystemTime{std::max(s.modified_seconds, s.changed_seconds) + 3600, 0};
}

struct Archive {
  TempDir dir;
  std::string path = dir / "game_pak";
  std::string receipt = dir / "game-pak-verification-v1.json";
  FileIdentity identity{12, kDigest};
  Archive() { write_file(path, "game archive"); }
  // Records a receipt for the archive as it is now, hashed an hour after its last write.
  void record() {
    const files::FileChangeStamp stamp = stamp_of(path);
    ASSERT_TRUE(record_verification_receipt(receipt, release(), kRoot, identity, stamp,
                                            an_hour_after(stamp))
                    .ok());
  }
  std::optional<std::size_t> reuse(const content_v2::VerifiedRelease& r = release(),
                                   const std::string& root = kRoot) {
    const std::array<FileIdentity, 2> candidates{FileIdentity{12, std::string(64, 'd')},
                                                 identity};
    auto vouch = reuse_verification_receipt(receipt, r, root, candidates, stamp_of(path));
    if (!vouch) return std::nullopt;
    return vouch->candidate;
  }
};

TEST(Receipt, WritesTheExactCanonicalBytes) {
  // Without a moment the bytes are those of a receipt written before "hashedAfter" existed.
  const std::string before_moment =
      "{\"schemaVersion\":1,\"manifestSha256\":\"" + kManifest +
      "\",\"sequence\":7,\"platform\":\"windows\",\"clientRootSha256\":\"" + kRoot +
      "\",\"targetId\":\"game-pak\",\"identity\":{\"size\":12,\"sha256\":\"" + kDigest +
      "\"},\"stamp\":{\"platform\":\"unix\",\"device\":1,\"inode\":2,\"size\":12,"
      "\"modified_seconds\":3,\"modified_nanoseconds\":4,\"changed_seconds\":5,"
      "\"changed_nanoseconds\":6,\"link_count\":1}";
  const struct {
    std::optional<FileSystemTime> moment;
    std::string bytes;
  } rows[] = {
      {std::nullopt, before_moment + "}\n"},
      {FileSystemTime{100, 5},
       before_moment + ",\"hashedAfter\":{\"seconds\":100,\"nanoseconds\":5}}\n"},
      {FileSystemTime{-1, 999999999},
       before_moment + ",\"hashedAfter\":{\"seconds\":-1,\"nanoseconds\":999999999}}\n"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const std::string path = dir / "game-pak-verification-v1.json";
    files::UnixChangeStamp stamp{1, 2, 12, 3, 4, 5, 6, 1};
    ASSERT_TRUE(record_verification_receipt(path, release(), kRoot, FileIdentity{12, kDigest},
                                            files::FileChangeStamp{stamp}, row.moment)
                    .ok());
    EXPECT_EQ(read_file(path), row.bytes);
    auto back = read_verification_receipt(path);
    ASSERT_TRUE(back.ok() && *back) << row.bytes;
    EXPECT_EQ((*back)->identity, (FileIdentity{12, kDigest}));
    EXPECT_EQ((*back)->stamp, files::FileChangeStamp{stamp});
    EXPECT_EQ((*back)->hashedAfter, row.moment) << row.bytes;
  }
}

// The moment decides alone here: the stored stamp equals the current one in every row.
TEST(Receipt, OnlyAStampOlderThanTheMomentByMoreThanATickIsVouchedFor) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const auto unix_stamp = [](std::int64_t m_s, std::int64_t m_ns, std::int64_t c_s,
                             std::int64_t c_ns) {
    return files::FileChangeStamp{files::UnixChangeStamp{1, 2, 12, m_s, m_ns, c_s, c_ns, 1}};
  };
  const struct {
    const char* name;
    files::FileChangeStamp stamp;
    std::optional<FileSystemTime> moment;
    bool vouched;
  } rows[] = {
      {"no moment (a receipt written before the member existed)",
       unix_stamp(1000, 0, 1000, 0), std::nullopt, false},
      {"hashed within the tick after the write", unix_stamp(1000, 0, 1000, 0),
       FileSystemTime{1001, 0}, false},
      {"exactly one tick after", unix_stamp(1000, 0, 1000, 0), FileSystemTime{1002, 0}, false},
      {"one nanosecond more than a tick after", unix_stamp(1000, 0, 1000, 0),
       FileSystemTime{1002, 1}, true},
      {"an hour after", unix_stamp(1000, 0, 1000, 0), FileSystemTime{4600, 0}, true},
      {"written after the moment (a drive clock ahead)", unix_stamp(1000, 0, 1000, 0),
       FileSystemTime{990, 0}, false},
      {"status change within the tick, modification long before",
       unix_stamp(500, 0, 1000, 500000000), FileSystemTime{1002, 400000000}, false},
      {"status change settled too", unix_stamp(500, 0, 1000, 500000000),
       FileSystemTime{1002, 500000001}, true},
      {"modification within the tick, status change long before",
       unix_stamp(1000, 0, 500, 0), FileSystemTime{1001, 999999999}, false},
      {"earliest stamp, latest moment", unix_stamp(kMin, 0, kMin, 0), FileSystemTime{kMax, 0},
       true},
      {"latest stamp, earliest moment", unix_stamp(kMax, 999999999, kMax, 999999999),
       FileSystemTime{kMin, 0}, false},
      {"a stamp of the other platform", files::FileChangeStamp{files::WindowsChangeStamp{
                                            1, 2, 12, 0, 1000, 1000, 1}},
       FileSystemTime{kMax, 0}, false},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const std::string path = dir / "game-pak-verification-v1.json";
    ASSERT_TRUE(record_verification_receipt(path, release(), kRoot, FileIdentity{12, kDigest},
                                            row.stamp, row.moment)
                    .ok())
        << row.name;
    const std::array<FileIdentity, 1> candidates{FileIdentity{12, kDigest}};
    auto vouch = reuse_verification_receipt(path, release(), kRoot, candidates, row.stamp);
    EXPECT_EQ(vouch.has_value(), row.vouched) << row.name;
    if (vouch) {
      EXPECT_EQ(vouch->candidate, 0u) << row.name;
      EXPECT_EQ(vouch->hashed_after, *row.moment) << row.name;
    }
  }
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
    r.hashedAfter = an_hour_after(r.stamp);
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
      body.substr(0, body.find(",\"hashedAfter\"")) + ",\"hashedAfter\":null}\n",
      body.substr(0, body.size() - 2) + ",\"extra\":1}}\n",  // a member beside the moment's two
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
    auto r = record_verification_receipt(a.receipt, release(9), kRoot, id, stamp_of(a.path),
                                         FileSystemTime{});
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
                                       stamp_of(a.path), an_hour_after(stamp_of(a.path)));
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
