// The launcher update banner in the real window under the test display: the launcher itself (its
// start-up, runtime and page, with a watcher of the banner) against the local service serving a
// launcher update made by the release builder whose archive bytes were altered after signing. The
// start-up check offers the update ("available"); the watcher presses "Update and restart"; the
// download runs ("downloading") and its digest check fails ("failed"). Nothing is handed over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "platform/tests/os_test_support.hpp"
#include "scratch_folder.hpp"
#include "test-service/test_service.hpp"

extern char** environ;

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) { return read_file(path.string()); }

TEST(LauncherUpdateWindow, BannerShowsAvailableDownloadingAndFailedFromRealEvents) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (the test command runs Xvfb)";
  const fs::path root = make_scratch_folder("launcher-update-window");
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }

  // An update of placeholder programs; one byte of its archive changed after it was signed.
  const fs::path update = root / "update";
  ChildResult built = run_child(
      {QELVO_PYTHON3, QELVO_RELEASE_BUILDER, "launcher-update", "--key",
       std::string(QELVO_DEV_TRUST_DIR) + "/update.key", "--out", update.string(), "--version",
       "0.3.21", "--sequence", "21"},
      {{"PATH", env["PATH"]}, {"HOME", env.count("HOME") ? env["HOME"] : "/tmp"}}, "", 120s);
  ASSERT_EQ(built.exit_code, 0) << built.err;
  const fs::path archive = update / "qelvo-launcher-windows-i686.zip";
  std::string bytes = read_all(archive);
  ASSERT_GT(bytes.size(), 100u);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;

  test_service::ServiceOptions options;
  options.ca_cert_file = std::string(QELVO_DEV_TRUST_DIR) + "/ca.pem";
  options.ca_key_file = std::string(QELVO_DEV_TRUST_DIR) + "/ca.key";
  test_service::TestService service(options);
  service.serve_release(test_service::ReleaseSite{{}, update});
  // The archive is held until the banner has shown "downloading": that state reaches the page on
  // its own, before the failure, however fast or slow the page and the download.
  test_service::ScopedGate gate(service, "archive");
  test_service::Fault held_archive;
  held_archive.gate = gate.name();
  service.fault("GET", "/update/qelvo-launcher-windows-i686.zip", held_archive);

  // The launcher in an install folder of its own, beside the real updater.
  const fs::path install = root / "install";
  fs::create_directories(install);
  fs::copy_file(QELVO_UPDATE_WINDOW, install / "qelvo-launcher.exe");
  fs::copy_file(QELVO_INSTALLED_UPDATER, install / "qelvo-launcher-updater.exe");
  const fs::path app_dir = root / "data" / "com.velmorancorvane.launcher";
  fs::create_directories(app_dir);
  fs::create_directories(root / "home");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  std::ofstream(app_dir / "settings.json") << "{\"apiBaseUrl\": \"" << service.base_url() << "\"}\n";
  env["HOME"] = (root / "home").string();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_RUNTIME_DIR"] = (root / "run").string();
  // Without the accessibility bridge: many windows at once on one test bus slow it to a crawl.
  env["NO_AT_BRIDGE"] = "1";

  const fs::path shot = fs::path(QELVO_BINARY_DIR) / "shell-screenshots" / "launcher-update-failed.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  Child launcher({(install / "qelvo-launcher.exe").string(), shot.string()}, env);
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = launcher.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    if (*line == "BANNER Downloading launcher 0.3.21") gate.open();
  }
  ChildResult ran = launcher.finish(30s);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  std::vector<std::string> titles;
  bool snapshot = false;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("BANNER ", 0) == 0) titles.push_back(line.substr(7));
    if (line == "SNAPSHOT " + shot.string()) snapshot = true;
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Launcher 0.3.21 is available",
                                              "Downloading launcher 0.3.21",
                                              "Launcher update failed"}))
      << ran.out << ran.err;
  EXPECT_TRUE(snapshot) << ran.out;
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0u, 0u);
  EXPECT_EQ(read_all(install / "qelvo-launcher-updater.exe"), read_all(QELVO_INSTALLED_UPDATER));
  remove_scratch_folder(root);
}

}  // namespace
}  // namespace qelvo::testing
