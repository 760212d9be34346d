// The launcher program itself from the install layout, under the test display: it shows its page,
// a second launcher exits with 2 while the first runs, and closing the window ends the first with
// 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// The top-level window whose name is exactly `name`, or 0.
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

// A launcher started by the test; whatever happens, it does not outlive the test.
struct Child {
  pid_t pid = -1;
  fs::path stderr_path;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept : pid(other.pid), stderr_path(std::move(other.stderr_path)) {
    other.pid = -1;
  }
  ~Child() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

Child spawn_launcher(const std::vector<std::string>& env, const fs::path& stderr_path) {
  Child child;
  child.stderr_path = stderr_path;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string exe = QELVO_LAUNCHER_EXE;
  std::vector<char*> argv{exe.data(), nullptr};
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The exit code, or none when the process is still running after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LauncherProgram, ShowsItsPageRefusesASecondInstanceAndExitsZeroWhenClosed) {
  const char* display_name = std::getenv("DISPLAY");
  if (display_name == nullptr) GTEST_SKIP() << "needs a display (the test command runs Xvfb)";
  if (!fs::exists(QELVO_LAUNCHER_EXE)) GTEST_SKIP() << "the launcher program was not built";

  char pattern[] = "/tmp/qelvo-launcher-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  for (const char* sub : {"home", "data", "runtime"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "runtime", fs::perms::owner_all);

  // A private home for this launcher; display, session bus and sanitizer options are kept.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_DATA_HOME=", 0) == 0 ||
        entry.rfind("XDG_RUNTIME_DIR=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
  // Without the accessibility bridge: many windows at once on one test bus slow it to a crawl.
  env.push_back("NO_AT_BRIDGE=1");

  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(display_name), XCloseDisplay);
  Display* display = connection.get();
  ASSERT_NE(display, nullptr);
  XSetErrorHandler(ignore_x_errors);

  Child first = spawn_launcher(env, dir / "first-stderr.txt");
  ASSERT_GT(first.pid, 0);
  Window window = 0;
  for (int i = 0; i < 1200 && window == 0; ++i) {  // up to two minutes on a busy machine
    if (auto early = wait_exit(first.pid, 0ms)) {
      first.pid = -1;
      FAIL() << "the launcher ended with " << *early << " before showing its window\n"
             << read_all(first.stderr_path);
    }
    window = find_window(display, DefaultRootWindow(display), "Velmoran Corvane", first.pid);
    if (window == 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(window, 0u) << read_all(first.stderr_path);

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

  Child second = spawn_launcher(env, dir / "second-stderr.txt");
  ASSERT_GT(second.pid, 0);
  std::optional<int> second_code = wait_exit(second.pid, 120s);
  if (second_code) second.pid = -1;
  EXPECT_EQ(second_code, 2);
  EXPECT_NE(read_all(second.stderr_path).find("already running"), std::string::npos);

  request_close(display, window);
  std::optional<int> first_code = wait_exit(first.pid, 60s);
  if (first_code) first.pid = -1;
  EXPECT_EQ(first_code, 0) << read_all(first.stderr_path);

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
