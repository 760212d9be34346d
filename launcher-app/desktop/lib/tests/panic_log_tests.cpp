#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "desktop/lib/panic_log.hpp"
#include "desktop/lib/startup.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::launcher {
namespace {

namespace fs = std::filesystem;

class PanicLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  qelvo::testing::TempDir scratch_;  fs::path dir_;
};

TEST_F(PanicLogTest, RecordsAreAppendedAndTheFolderIsMade) {
  const fs::path logs = dir_ / "app" / "logs";
  write_panic_record(logs.string(), "panicked at a.cpp:1:2:\nfirst");
  write_panic_record(logs.string(), "panicked at a.cpp:3:4:\nsecond");
  const std::string text = read(logs / "panic.log");
  ASSERT_TRUE(text.starts_with("=== panic at unix ")) << text;
  const auto header_end = text.find(" ===\n");
  ASSERT_NE(header_end, std::string::npos);
  const std::string secs = text.substr(18, header_end - 18);
  EXPECT_FALSE(secs.empty());
  EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << secs;
  EXPECT_NE(secs.front(), '0');
  EXPECT_NE(text.find(" ===\npanicked at a.cpp:1:2:\nfirst\n"), std::string::npos);
  EXPECT_NE(text.find("=== panic at unix ", 1), std::string::npos);
  EXPECT_NE(text.find("panicked at a.cpp:3:4:\nsecond\n"), std::string::npos);
}

TEST_F(PanicLogTest, NoRecordThroughALinkOrIntoAFolder) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  fs::create_directory(logs / "panic.log");
  write_panic_record(logs.string(), "x");  // a folder named panic.log: nothing, no crash
  EXPECT_TRUE(fs::is_directory(logs / "panic.log"));

  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  std::ofstream(other / "target") << "keep";
  const fs::path linked_file = dir_ / "l1";
  fs::create_directories(linked_file);
  fs::create_symlink(other / "target", linked_file / "panic.log");
  write_panic_record(linked_file.string(), "x");
  EXPECT_EQ(read(other / "target"), "keep");

  fs::create_directory_symlink(other, dir_ / "linked-logs");
  write_panic_record((dir_ / "linked-logs").string(), "x");
  EXPECT_FALSE(fs::exists(other / "panic.log"));
}

TEST_F(PanicLogTest, NoRecordIntoAFileWithASecondName) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  const std::string settings = "{\n  \"windowDecorations\": true\n}\n";
  std::ofstream(dir_ / "settings.json") << settings;
  fs::create_hard_link(dir_ / "settings.json", logs / "panic.log");
  write_panic_record(logs.string(), "panicked at a.cpp:1:2:\nnot into the settings");
  EXPECT_EQ(read(dir_ / "settings.json"), settings);
  EXPECT_EQ(fs::hard_link_count(dir_ / "settings.json"), 2u);

  // Without the second name the record is written again.
  fs::remove(logs / "panic.log");
  write_panic_record(logs.string(), "panicked at a.cpp:1:2:\ninto its own file");
  EXPECT_NE(read(logs / "panic.log").find("into its own file"), std::string::npos);
  EXPECT_EQ(read(dir_ / "settings.json"), settings);
}

// The folders above the data folder may be reached through links (a home folder under a linked
// /home, say), as the data folder itself accepts them; the data folder, "logs" and the file are
// never followed.
TEST_F(PanicLogTest, FoldersAboveTheDataFolderMayBeLinks) {
  fs::create_directories(dir_ / "real-home");
  fs::create_directory_symlink(dir_ / "real-home", dir_ / "home");
  const fs::path logs = dir_ / "home" / ".local" / "share" / "com.example.app" / "logs";
  write_panic_record(logs.string(), "panicked at a.cpp:1:2:\nthrough a linked home");
  const fs::path real = dir_ / "real-home" / ".local" / "share" / "com.example.app" / "logs";
  EXPECT_NE(read(real / "panic.log").find("through a linked home"), std::string::npos);

  // The data folder itself as a link: nothing is written through it.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "home" / "share2");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "home" / "share2" / "com.example.app");
  write_panic_record((dir_ / "home" / "share2" / "com.example.app" / "logs").string(), "x");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "logs"));
}

// The panic log lives below the local data folder by that folder's own rule: a path that is not
// valid UTF-8 counts as no folder, so the launcher runs without a panic log.
TEST_F(PanicLogTest, TheFolderFollowsTheDataFolderRule) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old != nullptr ? old : "";
  struct Row {
    std::string data_home;
    std::optional<std::string> folder;
  };
  const std::string text_home = (dir_ / "donn\xC3\xA9" "es").string();
  const Row rows[] = {
      {text_home, text_home + "/com.velmorancorvane.launcher/logs"},
      {(dir_ / "data-\xFF-home").string(), std::nullopt},
  };
  for (const Row& row : rows) {
    ::setenv("XDG_DATA_HOME", row.data_home.c_str(), 1);
    EXPECT_EQ(panic_log_folder(), row.folder) << row.data_home;
  }
  if (old != nullptr) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST(PanicDescriptionTest, Form) {
  const auto where = std::source_location::current();
  const std::string d = panic_description(where, "boom");
  EXPECT_TRUE(d.starts_with(std::string("panicked at ") + where.file_name() + ":" +
                            std::to_string(where.line()) + ":"));
  EXPECT_TRUE(d.ends_with(":\nboom"));
  EXPECT_EQ(panic_description(where, "").find('\n'), std::string::npos);
}

}  // namespace
}  // namespace qelvo::launcher
