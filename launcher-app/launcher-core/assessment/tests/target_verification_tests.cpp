// Identification of one file against its candidates, and the unchanged-file re-check.
#include "launcher-core/assessment/target_verification.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "launcher-core/assessment/reopen.hpp"
#include "launcher-core/assessment/test_hooks.hpp"
#include "platform/base/sha256.hpp"
#include "platform/tests/os_test_support.hpp"
#include "sqlite_fixtures.hpp"

namespace qelvo::assessment {
namespace {

using qelvo::testing::TempDir;
using qelvo::testing::write_file;

FileIdentity identity_of(const std::string& bytes) {
  return FileIdentity{bytes.size(), sha256::hex_of(bytes).value()};
}

struct Steps {
  std::size_t count = 0;
  install::ProgressSink sink() {
    return [this](std::string_view, std::string_view, std::uint64_t, std::uint64_t) { ++count; };
  }
};

TEST(VerifyTargetFile, MatchIsHeldRewoundWithTheCandidateIndex) {
  TempDir dir;
  const std::string path = dir / "crysystem.dll";
  write_file(path, "system v2");
  const std::array<FileIdentity, 2> candidates{identity_of("system v1"), identity_of("system v2")};
  Steps steps;
  auto r = verify_target_file(TargetId::CrySystem, path, candidates, VerificationMode::Plain,
                              steps.sink());
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->matched());
  EXPECT_EQ(r->candidate, 1u);
  EXPECT_EQ(r->file->identity, candidates[1]);
  EXPECT_EQ(r->file->path, path);
  EXPECT_EQ(::lseek(r->file->file.get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(steps.count, 1u);
}

TEST(VerifyTargetFile, UnmatchedCases) {
  TempDir dir;
  const std::string path = dir / "crysystem.dll";
  write_file(path, "system v2");
  const std::array<FileIdentity, 1> other{identity_of("system v3")};  // same size, other bytes
  const std::array<FileIdentity, 1> longer{identity_of("system v10")};
#ifdef QELVO_TEST_HOOKS
  test_hooks::reset_hash_counts();
#endif
  Steps steps;
  auto absent = verify_target_file(TargetId::CrySystem, dir / "missing.dll", other,
                                   VerificationMode::Plain, steps.sink());
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->matched());
  auto empty = verify_target_file(TargetId::CrySystem, path, {}, VerificationMode::Plain,
                                  steps.sink());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->matched());
  auto size = verify_target_file(TargetId::CrySystem, path, longer, VerificationMode::Plain,
                                 steps.sink());
  ASSERT_TRUE(size.ok());
  EXPECT_FALSE(size->matched());
  EXPECT_EQ(steps.count, 0u) << "nothing read so far";
#ifdef QELVO_TEST_HOOKS
  EXPECT_EQ(test_hooks::hash_count(TargetId::CrySystem), 0u);
#endif
  auto digest = verify_target_file(TargetId::CrySystem, path, other, VerificationMode::Plain,
                                   steps.sink());
  ASSERT_TRUE(digest.ok());
  EXPECT_FALSE(digest->matched());
  EXPECT_EQ(steps.count, 1u) << "hashed, then no candidate";
}

TEST(VerifyTargetFile, FileChangedWhileHashedIsAnError) {
  TempDir dir;
  const std::string path = dir / "game_pak";
  const std::string bytes(3 * 0x20000, 'g');
  write_file(path, bytes);
  const std::array<FileIdentity, 1> candidates{identity_of(bytes)};
  bool touched = false;
  auto r = verify_target_file(
      TargetId::GamePak, path, candidates, VerificationMode::Plain,
      [&](std::string_view, std::string_view, std::uint64_t, std::uint64_t) {
        if (touched) return;
        touched = true;
        const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "prepared target GamePak changed while it was checked");
}

TEST(VerifyTargetFile, DatabaseCompanionFailsBeforeHashing) {
  TempDir dir;
  const std::string db = dir / "compact.sqlite3";
  testing::make_healthy_database(db);
  const std::array<FileIdentity, 1> candidates{identity_of(qelvo::testing::read_file(db))};
  Steps steps;
  auto ok = verify_target_file(TargetId::ClientCompact, db, candidates, VerificationMode::Plain,
                               steps.sink());
  ASSERT_TRUE(ok.ok() && ok->matched()) << (ok.ok() ? "" : ok.error().text());
  write_file(db + "-journal", "");
  steps.count = 0;
  auto r = verify_target_file(TargetId::ClientCompact, db, candidates, VerificationMode::Plain,
                              steps.sink());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "client compact database is invalid: SQLite has an unmanaged companion file: " + db +
                "-journal");
  EXPECT_EQ(steps.count, 0u);
}

TEST(VerifyTargetFile, DatabaseThatFailsItsCheckIsAnErrorEvenWhenItsDigestMatches) {
  TempDir dir;
  const std::string db = dir / "compact.sqlite3";
  testing::make_corrupt_database(db);
  const std::array<FileIdentity, 1> candidates{identity_of(qelvo::testing::read_file(db))};
  auto r = verify_target_file(TargetId::ClientCompact, db, candidates, VerificationMode::Plain, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "client compact database is invalid: SQLite integrity check "
                              "failed: row 1 missing from index ti");
}

TEST(VerifyTargetFile, LinkAtTheTargetPathIsAStorageError) {
  TempDir dir;
  write_file(dir / "real.dll", "system v2");
  ASSERT_EQ(::symlink((dir / "real.dll").c_str(), (dir / "crysystem.dll").c_str()), 0);
  const std::array<FileIdentity, 1> candidates{identity_of("system v2")};
  auto r = verify_target_file(TargetId::CrySystem, dir / "crysystem.dll", candidates,
                              VerificationMode::Plain, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "client update storage failed: launcher content path is redirected "
                              "or unsafe: " + (dir / "crysystem.dll"));
}

TEST(ReopenUnchangedFile, SameBytesInAnotherFileOrANewTimeAreAChange) {
  const std::array<std::pair<const char*, void (*)(const std::string&)>, 2> changes{{
      {"copy with the same bytes",
       [](const std::string& p) {
         std::filesystem::copy_file(p, p + ".copy");
         std::filesystem::rename(p + ".copy", p);
       }},
      {"touched",
       [](const std::string& p) {
         const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  }};
  for (const auto& [name, change] : changes) {
    TempDir dir;
    const std::string path = dir / "crysystem.dll";
    write_file(path, "system v2");
    const std::array<FileIdentity, 1> candidates{identity_of("system v2")};
    auto r = verify_target_file(TargetId::CrySystem, path, candidates, VerificationMode::Plain, {});
    ASSERT_TRUE(r.ok() && r->matched()) << name;
    ASSERT_TRUE(reopen_unchanged_file(*r->file).ok()) << name;
    change(path);
    auto again = reopen_unchanged_file(*r->file);
    ASSERT_FALSE(again.ok()) << name;
    EXPECT_EQ(again.error().text(), "prepared target CrySystem changed while it was checked")
        << name;
  }
}

}  // namespace
}  // namespace qelvo::assessment
