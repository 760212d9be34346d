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
#include "desktop/runtime/startup_update.hpp"
#include "launcher-core/files/digest_text.hpp"
#include "launcher-updater/lib/journal.hpp"

namespace qelvo::runtime {
namespace {

namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("runtime-startup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

TEST(DownloadLinkTest, Validation) {
  const std::string host = "files.example";
  EXPECT_TRUE(validate_supported_client_download_url("https://files.example/file/AbC#key", host));
  EXPECT_TRUE(validate_supported_client_download_url("https://files.example:443/folder/x#k", host));
  const std::string exact =
      "the supported client download URL must be an exact HTTPS files.example file or folder share";
  struct Case {
    const char* link;
    std::string text;
  };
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
    EXPECT_EQ(r.error(), c.text) << c.link;
  }
}

TEST_F(StartupTest, EnsureDirectory) {
  auto made = ensure_directory((dir_ / "a" / "b").string());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_EQ(*made, fs::canonical(dir_ / "a" / "b").string());

  write(dir_ / "file", "x");
  auto file = ensure_directory((dir_ / "file").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(),
            "launcher content path is redirected or unsafe: " + (dir_ / "file").string());

  fs::create_directory_symlink(dir_ / "a", dir_ / "link");
  auto link = ensure_directory((dir_ / "link").string());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, files::ContentFileError::Kind::UnsafePath);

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
  EXPECT_FALSE(locate_helper_executable(std::nullopt, (dir_ / "first").string(), "tool"));
}

TEST_F(StartupTest, UpdaterErrorReport) {
  const fs::path report = dir_ / "last-error.txt";
  EXPECT_FALSE(read_updater_error_report(report.string()));
  write(report, "  failed to replace\r\n");
  EXPECT_EQ(read_updater_error_report(report.string()), "failed to replace");
  write(report, " \n \n");
  EXPECT_FALSE(read_updater_error_report(report.string()));
  write(report, "");
  EXPECT_FALSE(read_updater_error_report(report.string()));
  write(report, "bad \xff byte");
  EXPECT_EQ(read_updater_error_report(report.string()), "bad \xEF\xBF\xBD byte");
  write(report, std::string(16384, 'x'));
  EXPECT_EQ(read_updater_error_report(report.string()), std::string(16384, 'x'));
  write(report, std::string(16385, 'x'));
  EXPECT_EQ(read_updater_error_report(report.string()),
            "The launcher updater reported an error that is too large.");
  fs::remove(report);
  fs::create_directory(report);
  EXPECT_FALSE(read_updater_error_report(report.string()));
}

TEST_F(StartupTest, CleanUpdateDirectory) {
  const fs::path work = dir_ / "launcher-update-v1";
  EXPECT_TRUE(clean_launcher_update_directory(work.string()));  // missing: fine
  const char* removed[] = {"qelvo-launcher-updater-7-4412.exe",
                           "qelvo-launcher-updater-recovery-4412.exe",
                           "qelvo-launcher-updater-12",
                           "7-qelvo-launcher-windows-i686.zip",
                           "7-qelvo-launcher-windows-i686.zip.part",
                           "last-error.txt"};
  const char* kept[] = {"qelvo-launcher-updater.exe",        "qelvo-launcher-updater-recovery-.exe",
                        "qelvo-launcher-updater-abc.exe",    "x7-qelvo-launcher-windows-i686.zip",
                        "7-qelvo-launcher-windows-i686.ZIP", "other"};
  for (const char* n : removed) write(work / n, "x");
  for (const char* n : kept) write(work / n, "x");
  ASSERT_TRUE(clean_launcher_update_directory(work.string()));
  for (const char* n : removed) EXPECT_FALSE(fs::exists(work / n)) << n;
  for (const char* n : kept) EXPECT_TRUE(fs::exists(work / n)) << n;

  fs::create_directory(work / "last-error.txt");
  auto failed = clean_launcher_update_directory(
      work.string(), updater::RetryPolicy{3, std::chrono::milliseconds(1)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "launcher update state access failed: expected a regular update file");
}

TEST_F(StartupTest, StartupRecoveryHoldsTheUpdateLock) {
  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  const updater::RetryPolicy quick{3, std::chrono::milliseconds(1)};
  auto first = recover_interrupted_launcher_update(install.string(), (dir_ / "w").string(), quick);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->notice);
  EXPECT_FALSE(first->recovery_updater_started);
  auto second = recover_interrupted_launcher_update(install.string(), (dir_ / "w").string(), quick);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("launcher update state access failed: "))
      << second.error().text();
  first->lock.release();

  // A state folder without a journal is removed with a notice.
  fs::create_directories(install / ".qelvo-launcher-update" / "stage");
  auto cleaned =
      recover_interrupted_launcher_update(install.string(), (dir_ / "w").string(), quick);
  ASSERT_TRUE(cleaned) << cleaned.error().text();
  EXPECT_EQ(cleaned->notice,
            "An interrupted launcher update was cleaned up. The installed version is ready.");
  EXPECT_FALSE(fs::exists(install / ".qelvo-launcher-update"));
}

TEST_F(StartupTest, FirstClientSelection) {
  RuntimeState s = initial_runtime_state();
  LauncherConfig config;
  init_client_selection(s, config, "");
  EXPECT_FALSE(s.client_selected);
  EXPECT_EQ(s.client_disposition, ClientDisposition::NoClientSelected);

  config.client_root = (dir_ / "not-a-client").string();
  init_client_selection(s, config, "");
  EXPECT_TRUE(s.client_selected);
  EXPECT_FALSE(s.game_root_configured);
  EXPECT_FALSE(s.client_disposition);
}

}  // namespace
}  // namespace qelvo::runtime

namespace qelvo::runtime {
namespace {

TEST_F(StartupTest, InterruptedUpdateStartsTheRecoveryUpdater) {
  const fs::path install = dir_ / "install";
  const fs::path work = dir_ / "data" / "launcher-update-v1";
  const fs::path marker = dir_ / "recovery-args.txt";
  const std::string old_launcher = "old launcher", new_launcher = "new launcher";
  const std::string old_updater = "#!/bin/sh\nexit 0\n";
  // The new updater records how it was started.
  const std::string new_updater = "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n";
  write(install / "qelvo-launcher.exe", new_launcher);  // half replaced
  write(install / "qelvo-launcher-updater.exe", old_updater);
  const fs::path stage = install / ".qelvo-launcher-update" / "stage";
  write(stage / "qelvo-launcher.exe", new_launcher);
  write(stage / "qelvo-launcher-updater.exe", new_updater);
  ::chmod((stage / "qelvo-launcher-updater.exe").c_str(), 0755);
  auto fp = [](const std::string& bytes) {
    return updater::Fingerprint{bytes.size(), files::sha256_hex(bytes)};
  };
  updater::Journal journal;
  journal.platform = std::string(updater::kUpdateLayout.platform);
  journal.phase = updater::UpdatePhase::Replacing;
  journal.files = {{"qelvo-launcher.exe", fp(old_launcher), fp(new_launcher)},
                   {"qelvo-launcher-updater.exe", fp(old_updater), fp(new_updater)}};
  ASSERT_TRUE(updater::write_journal(install.string(), journal));

  auto r = recover_interrupted_launcher_update(
      install.string(), work.string(), updater::RetryPolicy{3, std::chrono::milliseconds(1)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->recovery_updater_started);
  auto reread = updater::load_journal(install.string(), updater::kUpdateLayout);
  ASSERT_TRUE(reread && *reread);
  EXPECT_EQ((*reread)->phase, updater::UpdatePhase::Replacing);
  EXPECT_EQ((*reread)->notice, updater::RecoveryNotice::CompletedNew);
  const std::string copy =
      (work / ("qelvo-launcher-updater-recovery-" + std::to_string(::getpid()) + ".exe")).string();
  EXPECT_TRUE(fs::exists(copy));
  const std::string canonical = fs::canonical(install).string();
  std::string args;
  for (int i = 0; i < 200 && args.empty(); ++i) {
    std::ifstream in(marker);
    std::getline(in, args);
    if (args.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(args, "--recover --install-dir " + canonical + " --launcher " + canonical +
                      "/qelvo-launcher.exe --error-file " + (work / "last-error.txt").string() +
                      " --parent-pid " + std::to_string(::getpid()));
}

}  // namespace
}  // namespace qelvo::runtime
