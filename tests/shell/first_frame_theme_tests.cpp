// The window's first frame in the theme the page showed last, for real under the test display: the
// probe runs the shell with the launcher's page, the page's theme toggle is clicked, and the next
// start without any page (so nothing but the first frame's background is ever drawn) is read back
// from the window's pixels.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "x11_window.hpp"

// After Xlib (x11_window.hpp).
#include <X11/extensions/Xcomposite.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr unsigned long kDark = 0x09090b;
constexpr unsigned long kLight = 0xfafaf7;

class FirstFrameThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr)
      GTEST_SKIP() << "needs a display (the test command runs Xvfb)";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // A window that is gone before its pixels are read gives an empty census, not an exit.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int event_base = 0, error_base = 0;
    ASSERT_TRUE(XCompositeQueryExtension(display_, &event_base, &error_base))
        << "the display has no Composite extension";
    char pattern[] = "/tmp/qelvo-first-frame-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Runs the probe on the data folder to its end; `on_window` is called with the window's id when
  // it is mapped, `on_paint` when the page has drawn. Answers the probe's exit code.
  int run_probe(const std::string& args, const std::function<void(Window)>& on_window,
                const std::function<void(Window)>& on_paint = {}) {
    const std::string command = "NO_AT_BRIDGE=1 timeout -k 5 120 " +
                                std::string(QELVO_SHELL_PROBE) + " --timeout 100 --data " +
                                data().string() + " " + args + " 2>>" +
                                (dir_ / "probe-stderr.txt").string();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    Window window = 0;
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      const std::string line(buffer);
      log_ += line.substr(0, 300);
      if (line.rfind("WINDOW ", 0) == 0 && window == 0) {
        const std::size_t at = line.find("\"xid\":\"");
        if (at != std::string::npos) window = std::stoul(line.substr(at + 7), nullptr, 16);
        if (window != 0 && on_window) on_window(window);
      } else if (line.rfind("PAINT ", 0) == 0 && window != 0 && on_paint) {
        on_paint(window);
      }
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The colour the window settles on with no page to draw: "dark", "light" or "other".
  std::string first_frame() {
    std::string seen = "none";
    const int code = run_probe("--page none", [&](Window window) {
      seen = "other";
      // The window's own pixels, which the display keeps off-screen once it is redirected: other
      // tests' windows open at the same place on the shared display, and the screen may show
      // their plain first frame (or its stale copy) where this window lies.
      XCompositeRedirectWindow(display_, window, CompositeRedirectAutomatic);
      XSync(display_, False);
      for (int i = 0; i < 200; ++i) {
        const Pixmap own = XCompositeNameWindowPixmap(display_, window);
        XSync(display_, False);
        const auto dark = qelvo::bench::census(display_, own, kDark);
        const auto light = qelvo::bench::census(display_, own, kLight);
        XFreePixmap(display_, own);
        if (dark.pixels > 0 && dark.matching * 10 > dark.pixels * 9) seen = "dark";
        if (light.pixels > 0 && light.matching * 10 > light.pixels * 9) seen = "light";
        if (seen != "other") break;
        std::this_thread::sleep_for(50ms);
      }
      qelvo::bench::request_close(display_, window);
    });
    EXPECT_EQ(code, 0) << describe();
    return seen;
  }

  // Starts the launcher's page, has the probe click its theme toggle once the page has drawn and
  // waits (at most a minute) until the remembered theme is `expected`.
  void toggle_theme(const std::string& expected) {
    const fs::path seen = dir_ / "seen";
    fs::remove(seen);
    std::string remembered;
    auto wait_until_stored = [&](Window) {
      for (int i = 0; i < 1200 && remembered != expected; ++i) {
        std::this_thread::sleep_for(50ms);
        remembered = stored();
      }
      std::ofstream(seen).put('\n');
    };
    const int code =
        run_probe("--page ui --click theme-toggle --quit-after-paint --hold-file " + seen.string(),
                  {}, wait_until_stored);
    EXPECT_EQ(code, 0) << describe();
    EXPECT_EQ(remembered, expected) << describe();
  }

  std::string stored() const {
    std::ifstream in(data() / "window-theme", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string describe() const {
    std::ifstream err(dir_ / "probe-stderr.txt");
    std::stringstream s;
    s << err.rdbuf();
    return log_ + "--- stderr ---\n" + s.str().substr(0, 4000);
  }

  fs::path data() const { return dir_ / "data"; }

  Display* display_ = nullptr;
  fs::path dir_;
  std::string log_;
};

TEST_F(FirstFrameThemeTest, TheNextStartShowsTheBackgroundOfTheThemeChosenInThePage) {
  EXPECT_EQ(first_frame(), "dark");  // nothing chosen yet

  toggle_theme("light");
  EXPECT_EQ(first_frame(), "light");
  EXPECT_EQ(first_frame(), "light");  // a start without the page changes nothing

  toggle_theme("dark");  // the page starts light (its own storage) and is switched back
  EXPECT_EQ(first_frame(), "dark");
}

TEST_F(FirstFrameThemeTest, AnUnknownRememberedThemeGivesDark) {
  fs::create_directories(data());
  for (const char* bytes : {"Light", "light\n", "\xff"}) {
    std::ofstream(data() / "window-theme", std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(first_frame(), "dark") << bytes;
  }
}

}  // namespace
