/*
 * Exercises the checks and lookups made at startup: the download link test, the making of the
 * content directory, the search for a helper program and the first client selection. Apart from
 * the link test, which touches no disk, the cases build real files, folders and symlinks in a
 * scratch folder owned by a shared fixture. Most failures are compared by their exact message, so
 * rewording one means changing the expected text here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desktop/runtime/build_runtime.hpp"
#include "desktop/runtime/startup_paths.hpp"
#include "launcher-core/launch/tests/launch_test_support.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::runtime {
namespace {

namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Missing parent folders are made first because an output stream does not create them. The
  // stream is a temporary, so it is flushed and closed at the end of the statement and the caller
  // can use the file at once.
  void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  qelvo::testing::TempDir scratch_;  fs::path dir_;
};

TEST(DownloadLinkTest, Validation) {
  const std::string host = "files.example";
  EXPECT_TRUE(validate_supported_client_download_url("https://files.example/file/AbC#key", host));
  // 443 is the default HTTPS port, so naming it changes nothing; the row with 8443 below is
  // refused.
  EXPECT_TRUE(validate_supported_client_download_url("https://files.example:443/folder/x#k", host));
  const std::string exact =
      "the supported client download URL must be an exact HTTPS files.example file or folder share";
  struct Case {
    const char* link;
    std::string text;
  };
  // Refusals come in three grades: text that does not parse (a leading blank is enough), a URL
  // without a path, and a well-formed URL that is no exact share. The rows of the last grade each
  // spoil one thing, such as the port, the query, the user name or the fragment, which must be
  // present and not empty.
  const Case cases[] = {
      {" https://files.example/file/a#k", "the supported client download URL is invalid"},
      {"not a url", "the supported client download URL is invalid"},
      {"mailto:someone@files.example", "the supported client download URL has no path"},
      {"https://files.example/file/a/#k", exact},
      {"https://files.example/file/a?x=1#k", exact},
      {"https://files.example:8443/file/a#k", exact},
      {"https://files.example/file/a", exact},
      {"https://files.example/file/a#", exact},
      {"http://files.example/file/a#k", exact},
      {"https://other.example/file/a#k", exact},
      {"https://u@files.example/file/a#k", exact},
      {"https://files.example/blob/a#k", exact},
      {"https://files.example/file/#k", exact},
  };
  for (const Case& c : cases) {
    auto r = validate_supported_client_download_url(c.link, host);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().text(), c.text) << c.link;
  }
}

TEST_F(StartupTest, EnsureDirectory) {
  auto made = ensure_directory((dir_ / "a" / "b").string());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  // The answer is the resolved path, so the expected value is made canonical too; the scratch
  // folder may itself lie behind a symlink.
  EXPECT_EQ(*made, fs::canonical(dir_ / "a" / "b").string());

  write(dir_ / "file", "x");
  auto file = ensure_directory((dir_ / "file").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(),
            "launcher content path is redirected or unsafe: " + (dir_ / "file").string());

  // A symlink as the last part of the path is refused even though it leads to a real directory.
  // Links higher up are followed, as the home case below shows.
  fs::create_directory_symlink(dir_ / "a", dir_ / "link");
  auto link = ensure_directory((dir_ / "link").string());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, files::ContentFileError::Kind::UnsafePath);

  // A home reached through a link: the folders are made below the resolved home.
  fs::create_directories(dir_ / "var" / "home");
  fs::create_directory_symlink(dir_ / "var" / "home", dir_ / "home");
  auto through_home = ensure_directory((dir_ / "home" / "share" / "launcher").string());
  ASSERT_TRUE(through_home) << through_home.error().text();
  EXPECT_EQ(*through_home, fs::canonical(dir_ / "var" / "home" / "share" / "launcher").string());

  // Here a parent is a plain file, so the system call fails with "not a directory" (20 on Linux),
  // and this is reported as an I/O error and not as an unsafe path.
  auto below_file = ensure_directory((dir_ / "file" / "x").string());
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().text(),
            "launcher content I/O failed: Not a directory (os error 20)");
}

TEST_F(StartupTest, LocateHelperExecutable) {
  write(dir_ / "second" / "tool", "x");
  fs::create_directories(dir_ / "first" / "tool");  // a folder does not count
  EXPECT_EQ(locate_helper_executable((dir_ / "first").string(), (dir_ / "second").string(), "tool"),
            (dir_ / "second" / "tool").string());
  // An absent first folder is skipped, and the remaining one holds only a folder of that name, so
  // there is no result.
  EXPECT_FALSE(locate_helper_executable(std::nullopt, (dir_ / "first").string(), "tool"));
}

TEST_F(StartupTest, FirstClientSelection) {
  const std::string exe = "velmoran test executable";
  // The catalog is built from the same string that is given to the test client, so that client is
  // one the catalog knows.
  const std::string catalog = launch::testing::catalog_for(exe);
  launch::testing::make_client((dir_ / "client").string(), exe);
  // Started from inside a client folder: only a clientRoot that names it counts. An empty one
  // names no folder; "." names the working directory as chosen (a guard row).
  const qelvo::testing::WorkingDirectory inside((dir_ / "client").string());
  struct Case {
    std::optional<std::string> client_root;
    bool selected;
    bool configured;
  };
  // Giving any root, even an empty or wrong one, counts as selected; configured also needs the
  // root to name a client folder.
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", true, false},
      {(dir_ / "not-a-client").string(), true, false},
      {".", true, true},
      {(dir_ / "client").string(), true, true},
  };
  for (const Case& c : cases) {
    const std::string row = c.client_root ? "[" + *c.client_root + "]" : "none";
    RuntimeState s = initial_runtime_state();
    LauncherConfig config;
    config.client_root = c.client_root;
    init_client_selection(s, config, catalog);
    EXPECT_EQ(s.client_selected, c.selected) << row;
    EXPECT_EQ(s.game_root_configured, c.configured) << row;
    if (c.selected) {
      // A selected client has no disposition yet, because nothing has assessed it.
      EXPECT_FALSE(s.client_disposition) << row;
    } else {
      EXPECT_EQ(s.client_disposition, ClientDisposition::NoClientSelected) << row;
    }
  }
}

}  // namespace
}  // namespace qelvo::runtime
