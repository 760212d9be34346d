// The web view's storage folder is made without following a link: a link or a file planted at its
// name stops the shell before any window opens, with the folder's text, and nothing is written
// through the link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::shell {
namespace {

namespace fs = std::filesystem;

class NoBackend final : public Backend {
 public:
  void invoke(const std::string&, SecretString, std::function<void(CommandReply)> done) override {
    done(CommandReply{false, "not available"});
  }
  void set_event_sink(EventSink) override {}
  void set_window_control(WindowControl*) override {}
};

TEST(ShellStorageFolder, ALinkOrAFileAtItsNameStopsTheShell) {
  if (std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "needs a display (the test command runs Xvfb)";
  const qelvo::testing::TempDir scratch;
  const fs::path root = scratch.path();
  const fs::path data = root / "data";
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(elsewhere);
  const fs::path storage = data / "webview";

  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link to a folder", [&] { fs::create_directory_symlink(elsewhere, storage); }},
      {"dangling link", [&] { fs::create_directory_symlink(root / "missing", storage); }},
      {"file", [&] { std::ofstream(storage) << "not a folder"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(storage);
    c.plant();
    ShellOptions options;
    options.data_dir = data;
    options.assets = &launcher_ui_assets();
    // Should a window open after all, it closes at once and the check below fails.
    options.setup = [](WindowControl& window) { window.close(); };
    NoBackend backend;
    auto ran = run_shell(options, backend);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "cannot create the web view folder " + storage.string() +
                               ": it is a link or not a folder: " + storage.string());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(root / "missing"));
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace qelvo::shell
