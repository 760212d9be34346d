/*
 * Tests the error log in two parts: the line format with fixed times, and appending with real
 * files in temporary folders. Appending reports no result, so those tests read the files back
 * afterwards, including the files and folders that must stay untouched. Links, folders, a FIFO and
 * hard links stand where the log or its folder belongs.
 */
#include "launcher-core/errorlog/error_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "platform/tests/os_test_support.hpp"

namespace qelvo::errorlog {
namespace {

using qelvo::testing::exists_no_follow;
using qelvo::testing::read_file;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ErrorLine, ReplacesControlCharactersAndKeepsTheContext) {
  EXPECT_EQ(format_error_line(1700000000, "login session", "one\ntwo\tthree"),
            "1700000000 login session: one two three\n");
  // U+007F and U+0085 are control characters too; the context is never altered.
  EXPECT_EQ(format_error_line(-5, "ctx\n",
                              "a\x7f"
                              "b\xc2\x85"
                              "c\xc2\xa0"),
            "-5 ctx\n: a b c\xc2\xa0\n");
}

TEST(ErrorLine, KeepsTheFirst2048Characters) {
  const std::string long_line = format_error_line(1, "c", std::string(3000, 'x'));
  EXPECT_EQ(long_line, "1 c: " + std::string(2048, 'x') + "\n");
  // The limit counts characters, not bytes: these 4096 bytes are kept whole, and one more
  // character is dropped.
  const std::string wide = repeat("\xc3\xa9", 2048);  // 2048 two-byte characters
  EXPECT_EQ(format_error_line(1, "c", wide), "1 c: " + wide + "\n");
  EXPECT_EQ(format_error_line(1, "c", wide + "\xc3\xa9"), "1 c: " + wide + "\n");
}

TEST(AppendErrorLog, CreatesTheFolderAndAppendsLines) {
  TempDir dir;
  const std::string data = dir / "data";
  const std::time_t before = std::time(nullptr);
  append_error_log(data, "play ticket", "first");
  append_error_log(data, "play ticket", "second");
  const std::string text = read_file(data + "/logs/launcher-errors.log");
  // stoll stops at the blank after the number, so this reads the time of the first line.
  const std::time_t written = std::stoll(text);
  EXPECT_GE(written, before);
  EXPECT_LE(written, std::time(nullptr));
  const std::string secs = std::to_string(written);
  // The 20 is the length of " play ticket: first\n". The second line is searched for without its
  // time, since the clock may have moved on between the two calls.
  EXPECT_EQ(text.substr(0, secs.size() + 20), secs + " play ticket: first\n");
  EXPECT_NE(text.find(" play ticket: second\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(AppendErrorLog, StartsAgainAtOneMebibyte) {
  TempDir dir;
  std::filesystem::create_directories(dir / "logs");
  const std::string log = dir / "logs/launcher-errors.log";
  // Exactly at the limit the old content goes before the new line is written, so that line is all
  // that remains.
  write_file(log, std::string(1048576, 'o'));
  append_error_log(dir.path(), "c", "new");
  const std::string emptied = read_file(log);
  EXPECT_EQ(emptied.substr(emptied.find(' ')), " c: new\n");

  // One byte below the limit the line is still appended, so the log may end up larger than 1 MiB
  // by part of a line.
  write_file(log, std::string(1048575, 'o'));
  append_error_log(dir.path(), "c", "new");
  const std::string appended = read_file(log);
  // Both calls write lines of equal length, as the seconds have the same number of digits, so the
  // size of the first stands in for the second.
  EXPECT_EQ(appended.size(), 1048575 + emptied.size());
  EXPECT_EQ(appended.substr(0, 1048575), std::string(1048575, 'o'));
}

TEST(AppendErrorLog, NeverWritesThroughALinkOrAFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/logs");
  write_file(dir / "victim", "keep");
  // The link leads to an existing file, which an append through it would change.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "a/logs/launcher-errors.log").c_str()), 0);
  append_error_log(dir / "a", "c", "m");
  EXPECT_EQ(read_file(dir / "victim"), "keep");

  std::filesystem::create_directories(dir / "b/logs");
  // This link leads nowhere yet; creating the log through it would make the target file.
  ASSERT_EQ(::symlink((dir / "created").c_str(), (dir / "b/logs/launcher-errors.log").c_str()), 0);
  append_error_log(dir / "b", "c", "m");
  EXPECT_FALSE(exists_no_follow(dir / "created"));

  // A folder under the log's own name: opening it for writing fails, and nothing is put inside it.
  std::filesystem::create_directories(dir / "c/logs/launcher-errors.log");
  append_error_log(dir / "c", "c", "m");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "c/logs/launcher-errors.log"));

  // A "logs" folder that is a link is not followed either.
  std::filesystem::create_directories(dir / "d");
  std::filesystem::create_directories(dir / "elsewhere");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "d/logs").c_str()), 0);
  append_error_log(dir / "d", "c", "m");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));

  std::filesystem::create_directories(dir / "e/logs");
  // Opening a FIFO for writing normally waits until a reader opens it, so a plain blocking open
  // would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "e/logs/launcher-errors.log").c_str(), 0600), 0);
  append_error_log(dir / "e", "c", "m");  // a FIFO without a reader: returns at once
}

TEST(AppendErrorLog, NeverWritesIntoAFileWithASecondName) {
  // The log name is a hard link to the settings file, small (append) or at the 1 MiB mark
  // (truncation): the settings file keeps its content and no log line is written anywhere.
  const std::string settings = "{\n  \"clientRoot\": null\n}\n";
  // The second content is longer than 1 MiB, so it would be emptied if the size check were
  // reached. The hard link has to be refused before that, when the file is opened.
  for (const std::string& content : {settings, settings + std::string(1048576, ' ')}) {
    TempDir dir;
    std::filesystem::create_directories(dir / "logs");
    write_file(dir / "settings.json", content);
    ASSERT_EQ(::link((dir / "settings.json").c_str(), (dir / "logs/launcher-errors.log").c_str()),
              0);
    append_error_log(dir.path(), "login session", "the service is unreachable");
    EXPECT_EQ(read_file(dir / "settings.json"), content);

    // With the second name gone the log is written again, and the settings file stays as it was.
    ASSERT_EQ(::unlink((dir / "logs/launcher-errors.log").c_str()), 0);
    append_error_log(dir.path(), "login session", "the service is unreachable");
    EXPECT_NE(read_file(dir / "logs/launcher-errors.log").find(" login session: the service"),
              std::string::npos);
    // The log now has a file of its own, so writing to it no longer reaches the settings.
    EXPECT_EQ(read_file(dir / "settings.json"), content);
  }
}

}  // namespace
}  // namespace qelvo::errorlog
