#include "launcher-core/assessment/sqlite_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher-core/files/file_records.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/tests/os_test_support.hpp"
#include "sqlite_fixtures.hpp"

namespace qelvo::assessment {
namespace {

using qelvo::testing::exists_no_follow;
using qelvo::testing::read_file;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;
using Kind = SqliteCheckError::Kind;

files::FileChangeStamp stamp_of(const std::string& path) {
  auto file = files::open_regular_file(path);
  EXPECT_TRUE(file.ok());
  return *files::file_change_stamp_of(file->fd.get());
}

void expect_no_companions(const std::string& db) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(exists_no_follow(db + suffix)) << suffix;
  }
}

TEST(SqliteCheck, HealthyDatabasePassesAndIsLeftUntouched) {
  TempDir dir;
  const std::string db = dir / "compact.sqlite3";
  testing::make_healthy_database(db);
  const auto before = stamp_of(db);
  const std::string bytes = read_file(db);
  auto r = check_client_database(db);
  ASSERT_TRUE(r.ok()) << r.error().text();
  expect_no_companions(db);
  EXPECT_EQ(stamp_of(db), before);
  EXPECT_EQ(read_file(db), bytes);
}

TEST(SqliteCheck, FolderNamesWithUriCharactersOpenTheRightFile) {
  TempDir dir;
  // A decoy at the path a URI cut at "#" or "?" would name.
  ASSERT_EQ(::mkdir((dir / "client a").c_str(), 0700), 0);
  const std::string folder = dir / "client a #1? 100% done";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string db = folder + "/compact.sqlite3";
  testing::make_healthy_database(db);
  auto r = check_client_database(db);
  ASSERT_TRUE(r.ok()) << r.error().text();
  expect_no_companions(db);
  EXPECT_EQ(::rmdir((dir / "client a").c_str()), 0) << "nothing was created beside the folder";

  // The same folder holding a corrupt database fails: SQLite opened that file, not another one.
  ASSERT_EQ(::unlink(db.c_str()), 0);
  testing::make_corrupt_database(db);
  auto corrupt = check_client_database(db);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().kind(), Kind::IntegrityFailed);
}

TEST(SqliteCheck, UriEncodesEveryReservedByte) {
  auto uri = sqlite_file_uri("/srv/client a/#1?x=%41&y/./compact.sqlite3");
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ(*uri, "file:///srv/client%20a/%231%3Fx%3D%2541%26y/compact.sqlite3");
  EXPECT_EQ(append_immutable_query(*uri), *uri + "?immutable=1");
  EXPECT_EQ(append_immutable_query("file:///a?mode=ro"), "file:///a?mode=ro&immutable=1");
  EXPECT_EQ(*sqlite_file_uri("/"), "file:///");
  for (const char* unsafe : {"compact.sqlite3", "", "/a/../b", "/a/\xff/b"}) {
    auto r = sqlite_file_uri(unsafe);
    ASSERT_FALSE(r.ok()) << unsafe;
    EXPECT_EQ(r.error().text(), "the SQLite path is unsafe");
  }
}

TEST(SqliteCheck, CorruptDatabaseReportsTheFirstRowOnly) {
  TempDir dir;
  const std::string db = dir / "compact.sqlite3";
  testing::make_corrupt_database(db);
  auto r = check_client_database(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::IntegrityFailed);
  EXPECT_EQ(r.error().text(), "SQLite integrity check failed: row 1 missing from index ti");
  expect_no_companions(db);
}

TEST(SqliteCheck, FileThatIsNotADatabaseIsAnSqliteError) {
  TempDir dir;
  const std::string db = dir / "compact.sqlite3";
  std::string bytes(4096, 'x');
  bytes[18] = 1;
  bytes[19] = 1;
  write_file(db, bytes);
  auto r = check_client_database(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Sqlite);
  EXPECT_EQ(r.error().text(), "SQLite error: file is not a database");
}

TEST(SqliteCheck, JournalFormatsOtherThanRollbackAreRefused) {
  TempDir dir;
  const std::string wal = dir / "wal.sqlite3";
  testing::make_wal_database(wal, false);
  expect_no_companions(wal);
  auto r = check_client_database(wal);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "SQLite uses unsupported journal format: wal");

  const std::string odd = dir / "odd.sqlite3";
  testing::make_healthy_database(odd);
  std::string bytes = read_file(odd);
  bytes[18] = 1;
  bytes[19] = 2;
  write_file(odd, bytes);
  auto versions = check_client_database(odd);
  ASSERT_FALSE(versions.ok());
  EXPECT_EQ(versions.error().text(),
            "SQLite uses unsupported journal format: unsupported header versions 1/2");
}

TEST(SqliteCheck, RealWalAndJournalCompanionsAreRefused) {
  TempDir dir;
  const std::string wal = dir / "wal.sqlite3";
  testing::make_wal_database(wal, true);
  ASSERT_TRUE(exists_no_follow(wal + "-wal"));
  auto r = check_client_database(wal);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "SQLite has an unmanaged companion file: " + wal + "-wal");

  const std::string journal = dir / "journal.sqlite3";
  testing::make_persistent_journal_database(journal);
  ASSERT_TRUE(exists_no_follow(journal + "-journal"));
  auto j = check_client_database(journal);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().kind(), Kind::UnmanagedCompanion);
  EXPECT_EQ(j.error().detail(), journal + "-journal");
}

TEST(SqliteCheck, AnyObjectAtACompanionPathCounts) {
  TempDir dir;
  const std::string db = dir / "compact.sqlite3";
  testing::make_healthy_database(db);
  ASSERT_EQ(::mkdir((db + "-shm").c_str(), 0700), 0);
  auto folder = check_sqlite_companions(db);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text(), "SQLite has an unmanaged companion file: " + db + "-shm");
  ASSERT_EQ(::rmdir((db + "-shm").c_str()), 0);

  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (db + "-journal").c_str()), 0);
  auto dangling = check_client_database(db);
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().detail(), db + "-journal");
  ASSERT_EQ(::unlink((db + "-journal").c_str()), 0);
  EXPECT_TRUE(check_client_database(db).ok());
}

TEST(SqliteCheck, ShortFileFailsBeforeSqliteIsAsked) {
  TempDir dir;
  const std::string db = dir / "compact.sqlite3";
  write_file(db, std::string(19, '\1'));
  auto r = check_client_database(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Access);
  EXPECT_EQ(r.error().text(), "could not access SQLite: unexpected end of file");
}

TEST(SqliteCheck, LinkAtTheDatabasePathIsNotFollowed) {
  TempDir dir;
  const std::string real = dir / "real.sqlite3";
  testing::make_healthy_database(real);
  const std::string db = dir / "compact.sqlite3";
  ASSERT_EQ(::symlink(real.c_str(), db.c_str()), 0);
  auto r = check_client_database(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Access);
}

TEST(SqliteCheck, RelativePathIsUnsafeAfterTheHeaderCheck) {
  TempDir dir;
  testing::make_healthy_database(dir / "compact.sqlite3");
  auto r = [&] {
    const qelvo::testing::WorkingDirectory inside(dir.path());
    return check_client_database("compact.sqlite3");
  }();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the SQLite path is unsafe");
}

}  // namespace
}  // namespace qelvo::assessment
