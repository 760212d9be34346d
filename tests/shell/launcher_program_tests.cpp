// The launcher program itself from the install layout, under the test display: it shows its page,
// a second launcher exits with 2 while the first runs, and closing the window ends the first with
// 0; with windowDecorations false in settings.json its window starts without title bar and frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "launcher_process.hpp"

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qelvo::testing::LauncherHome;
using qelvo::testing::LauncherProcess;
using qelvo::testing::LaunchOptions;
using qelvo::testing::read_all;
using qelvo::testing::spawn_launcher;

namespace {

// The process that owns a window, from the _NET_WM_PID property GTK sets; 0 when unknown.
long window_pid(Display* display, Window window) {
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr) {
    if (type == XA_CARDINAL && format == 32 && items == 1) {
      pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    XFree(data);
  }
  return pid;
}

// The viewable window with this title that belongs to process `pid` (other tests on the same
// display may show windows with the same title).
Window find_window(Display* display, Window root, const std::string& name, pid_t pid) {
  Window parent = 0, root_return = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* window_name = nullptr;
    if (XFetchName(display, children[i], &window_name) && window_name != nullptr) {
      if (name == window_name && window_pid(display, children[i]) == pid) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable)
          found = children[i];
      }
      XFree(window_name);
    }
    if (found == 0) found = find_window(display, children[i], name, pid);
  }
  if (children) XFree(children);
  return found;
}

// Windows of other programs on the test display may vanish while the tree is walked.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// What the window's picture holds: how many distinct colours, and how many near-white pixels (the
// sign-in view's card button and texts; the loading view has few). The picture is written to `ppm`.
struct PictureCounts {
  size_t colours = 0;
  size_t light_pixels = 0;
};
PictureCounts count_colours(Display* display, Window window, const fs::path& ppm) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return {};
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::unordered_set<unsigned long> colours;
  size_t light = 0;
  std::ofstream out(ppm, std::ios::binary);
  out << "P6\n" << image->width << " " << image->height << "\n255\n";
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      colours.insert(pixel);
      if (((pixel >> 16) & 0xff) >= 0xD8 && ((pixel >> 8) & 0xff) >= 0xD8 && (pixel & 0xff) >= 0xD8)
        ++light;
      const char rgb[3] = {static_cast<char>((pixel >> 16) & 0xff),
                           static_cast<char>((pixel >> 8) & 0xff), static_cast<char>(pixel & 0xff)};
      out.write(rgb, 3);
    }
  }
  XDestroyImage(image);
  return {colours.size(), light};
}

// What a window manager sends when the user closes the window.
void request_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// The window's _MOTIF_WM_HINTS (flags, functions, decorations, ...); none when it is not set.
std::optional<std::vector<unsigned long>> motif_hints(Display* display, Window window) {
  Atom hints_atom = XInternAtom(display, "_MOTIF_WM_HINTS", True);
  if (hints_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::vector<unsigned long>> hints;
  if (XGetWindowProperty(display, window, hints_atom, 0, 5, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && items >= 3) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      hints.emplace(values, values + items);
    }
    XFree(data);
  }
  return hints;
}

// True unless the hints ask for no decorations at all (flag 0x2: decorations given; then 0).
bool decorated(const std::optional<std::vector<unsigned long>>& hints) {
  return !hints || ((*hints)[0] & 0x2) == 0 || (*hints)[2] != 0;
}

// The launcher's window "Velmoran Corvane" once it is shown (up to two minutes on a busy machine);
// 0 with the reason in `failure` when the launcher ended before or never showed it.
Window wait_for_window(Display* display, LauncherProcess& launcher, std::string& failure) {
  const pid_t pid = launcher.pid;
  for (int i = 0; i < 1200; ++i) {
    if (auto early = launcher.wait_exit(0ms)) {
      failure = "the launcher ended with " + std::to_string(*early) +
                " before showing its window\n" + read_all(launcher.stderr_path);
      return 0;
    }
    if (Window w = find_window(display, DefaultRootWindow(display), "Velmoran Corvane", pid))
      return w;
    std::this_thread::sleep_for(100ms);
  }
  failure = "no window after two minutes\n" + read_all(launcher.stderr_path);
  return 0;
}

using DisplayConnection = std::unique_ptr<Display, int (*)(Display*)>;

// The test display, or none (the test then skips).
DisplayConnection open_test_display() {
  const char* name = std::getenv("DISPLAY");
  DisplayConnection connection(name != nullptr ? XOpenDisplay(name) : nullptr, XCloseDisplay);
  if (connection) XSetErrorHandler(ignore_x_errors);
  return connection;
}

TEST(LauncherProgram, ShowsItsPageRefusesASecondInstanceAndExitsZeroWhenClosed) {
  if (!fs::exists(QELVO_LAUNCHER_EXE)) GTEST_SKIP() << "the launcher program was not built";
  DisplayConnection connection = open_test_display();
  if (!connection) GTEST_SKIP() << "needs a display (the test command runs Xvfb)";
  Display* display = connection.get();
  const LauncherHome home;

  LauncherProcess first = spawn_launcher(home.env, home.dir / "first-stderr.txt");
  ASSERT_GT(first.pid, 0);
  std::string failure;
  const Window window = wait_for_window(display, first, failure);
  ASSERT_NE(window, 0u) << failure;
  // Without settings.json the window has its title bar and frame.
  EXPECT_TRUE(decorated(motif_hints(display, window)));

  // The page is drawn and, once the real `initialize` has answered the signed-out state, shows the
  // sign-in view: far more than one colour, and the card's light button and texts (the loading
  // view before it has only a little near-white text). The window's pixels are read straight
  // from the display, with no tool that grabs the server; a copy is kept as a PPM picture.
  fs::path shot = fs::path(QELVO_BINARY_DIR) / "shell-screenshots" / "launcher-program.ppm";
  fs::create_directories(shot.parent_path());
  PictureCounts picture;
  for (int i = 0; i < 90 && (picture.colours <= 100 || picture.light_pixels < 8000); ++i) {
    std::this_thread::sleep_for(1s);
    XRaiseWindow(display, window);  // other tests' windows may lie over it
    XSync(display, False);
    picture = count_colours(display, window, shot);
  }
  EXPECT_GT(picture.colours, 100u);
  EXPECT_GE(picture.light_pixels, 8000u) << "the sign-in view did not appear; picture: " << shot;

  LauncherProcess second = spawn_launcher(home.env, home.dir / "second-stderr.txt");
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(second.wait_exit(120s), 2);
  EXPECT_NE(read_all(second.stderr_path).find("already running"), std::string::npos);
  // A second start whose standard error is a pipe nobody reads any more ends the same way, not by
  // the signal the write raises.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);
  LaunchOptions broken;
  broken.stderr_fd = pipe_fds[1];
  LauncherProcess third = spawn_launcher(home.env, home.dir / "third-stderr.txt", broken);
  ::close(pipe_fds[1]);
  ASSERT_GT(third.pid, 0);
  EXPECT_EQ(third.wait_exit(120s), 2);

  request_close(display, window);
  EXPECT_EQ(first.wait_exit(60s), 0) << read_all(first.stderr_path);
}

// windowDecorations false in settings.json: the window "main" is made without its title bar and
// frame (the hint a window manager follows says: no decorations).
TEST(LauncherProgram, DecorationsOffInTheSettingsStartTheWindowWithoutTitleBar) {
  if (!fs::exists(QELVO_LAUNCHER_EXE)) GTEST_SKIP() << "the launcher program was not built";
  DisplayConnection connection = open_test_display();
  if (!connection) GTEST_SKIP() << "needs a display (the test command runs Xvfb)";
  Display* display = connection.get();
  const LauncherHome home;
  fs::create_directories(home.data_folder());
  const std::string settings = "{\n  \"windowDecorations\": false\n}\n";
  std::ofstream(home.data_folder() / "settings.json") << settings;

  LauncherProcess launcher = spawn_launcher(home.env, home.dir / "stderr.txt");
  ASSERT_GT(launcher.pid, 0);
  std::string failure;
  const Window window = wait_for_window(display, launcher, failure);
  ASSERT_NE(window, 0u) << failure;
  const auto hints = motif_hints(display, window);
  ASSERT_TRUE(hints.has_value()) << "no _MOTIF_WM_HINTS on the window";
  EXPECT_NE((*hints)[0] & 0x2, 0u) << "the hints do not give the decorations";
  EXPECT_EQ((*hints)[2], 0u) << "the window asks for decorations";

  request_close(display, window);
  EXPECT_EQ(launcher.wait_exit(60s), 0) << read_all(launcher.stderr_path);
  // The start read the settings and changed nothing in them.
  EXPECT_EQ(read_all(home.data_folder() / "settings.json"), settings);
}

}  // namespace
