// set_window_decorations with the real window: the launcher's back end over a real runtime runs
// the command as the page sends it, and the GTK window "main" under the test display loses and
// regains its title bar and frame, while settings.json keeps each new value.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/runtime/runtime_backend.hpp"
#include "desktop/runtime/tests/offline_fixed.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/shell.hpp"

// clang-format off
// After the launcher's headers: X11's headers define macros (Status, None) they use as names.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
// clang-format on

namespace qelvo::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

GtkWindow* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (g_strcmp0(gtk_window_get_role(GTK_WINDOW(it->data)), "main") == 0)
      found = GTK_WINDOW(it->data);
  }
  g_list_free(windows);
  return found;
}

// What the window shows, read on the main thread: GTK's own flag and the hint a window manager
// follows (_MOTIF_WM_HINTS: flags, functions, decorations; none when not set).
struct WindowLook {
  bool gtk_decorated = false;
  std::optional<std::vector<unsigned long>> hints;
};

WindowLook look_at(GtkWindow* window) {
  WindowLook look;
  look.gtk_decorated = gtk_window_get_decorated(window) == TRUE;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return look;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  Atom hints_atom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, gdk_x11_window_get_xid(gdk), hints_atom, 0, 5, False,
                         AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && items >= 3) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      look.hints.emplace(values, values + items);
    }
    XFree(data);
  }
  return look;
}

// The hints ask for no decorations at all: flag 0x2 (decorations given) with decorations 0.
bool hints_say_undecorated(const WindowLook& look) {
  return look.hints && ((*look.hints)[0] & 0x2) != 0 && (*look.hints)[2] == 0;
}

struct Step {
  bool enabled = false;
  shell::CommandReply reply;
  std::string settings;  // settings.json once the command answered
  WindowLook look;       // the window once the command's window change has run
};

TEST(WindowDecorationsCommand, TheRealWindowLosesAndRegainsItsTitleBarAndTheValueIsSaved) {
  if (std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "needs a display (the test command runs Xvfb)";
  char pattern[] = "/tmp/qelvo-decorations-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  ::setenv("NO_AT_BRIDGE", "1", 1);

  LauncherRuntime rt(offline_fixed(dir));
  {
    // Settings that save: the service addresses of the offline runtime.
    auto s = rt.state.lock();
    s->config.api_base_url = "https://127.0.0.1:1/";
    s->config.login_host = "127.0.0.1";
  }
  RuntimeBackend backend(rt);
  std::vector<Step> steps;
  std::thread driver;
  std::string failure;

  // Once the window is shown, a worker sends the command twice as the page would; after each
  // answer, a task queued behind the command's window change looks at the window.
  auto drive = [&] {
    for (bool enabled : {false, true}) {
      Step step;
      step.enabled = enabled;
      std::promise<shell::CommandReply> replied;
      auto reply = replied.get_future();
      backend.invoke(
          "set_window_decorations",
          SecretString(std::string(enabled ? R"({"enabled":true})" : R"({"enabled":false})")),
          [&replied](shell::CommandReply r) { replied.set_value(std::move(r)); });
      if (reply.wait_for(60s) != std::future_status::ready) {
        failure = "the command did not answer";
        break;
      }
      step.reply = reply.get();
      step.settings = read_all(dir / "settings.json");
      std::promise<WindowLook> looked;
      auto look = looked.get_future();
      shell::post_to_main([&looked] { looked.set_value(look_at(main_window())); });
      if (look.wait_for(60s) != std::future_status::ready) {
        failure = "the main thread did not run the check";
        break;
      }
      step.look = look.get();
      steps.push_back(std::move(step));
    }
    shell::post_to_main([] {
      if (GtkWindow* w = main_window()) gtk_window_close(w);
    });
  };

  static const shell::AssetTable no_page{};
  shell::ShellOptions options;
  options.data_dir = dir;
  options.decorations = true;
  options.assets = &no_page;
  options.setup = [&](shell::WindowControl&) {
    g_signal_connect_data(
        main_window(), "map-event",
        G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return FALSE;
        }),
        new std::function<void()>([&] {
          if (!driver.joinable()) driver = std::thread(drive);
        }),
        +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
    // A run that stalls still ends.
    g_timeout_add_seconds(
        240,
        [](gpointer) -> gboolean {
          if (GtkWindow* w = main_window()) gtk_window_close(w);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  auto ran = shell::run_shell(options, backend);
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(*ran, 0);
  ASSERT_EQ(failure, "");
  ASSERT_EQ(steps.size(), 2u);

  const Step& off = steps[0];
  ASSERT_TRUE(off.reply.ok) << off.reply.body;
  EXPECT_NE(off.reply.body.find(R"("windowDecorations":false)"), std::string::npos)
      << off.reply.body;
  EXPECT_NE(off.settings.find("\"windowDecorations\": false"), std::string::npos) << off.settings;
  EXPECT_FALSE(off.look.gtk_decorated);
  EXPECT_TRUE(hints_say_undecorated(off.look));

  const Step& on = steps[1];
  ASSERT_TRUE(on.reply.ok) << on.reply.body;
  EXPECT_NE(on.reply.body.find(R"("windowDecorations":true)"), std::string::npos) << on.reply.body;
  EXPECT_NE(on.settings.find("\"windowDecorations\": true"), std::string::npos) << on.settings;
  EXPECT_TRUE(on.look.gtk_decorated);
  EXPECT_FALSE(hints_say_undecorated(on.look));

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qelvo::runtime
