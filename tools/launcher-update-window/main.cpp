// launcher_update_window: the launcher as the player runs it (same start-up, runtime and page),
// plus a watcher of the launcher update banner. Every change of the banner's title while the
// banner is shown is printed as "BANNER <title>"; once the title offers an update and the banner's
// button is enabled, the button is clicked (again after a refusal, at most ten times). When the title shows a failed update, a
// snapshot of the page is written to the PNG given as the only argument ("SNAPSHOT <path>"), and
// the window is closed. After 90 s the window is closed in any case ("TIMEOUT").
#include <cstdio>
#include <memory>
#include <string>

#include "desktop/lib/panic_log.hpp"
#include "desktop/lib/startup.hpp"
#include "desktop/runtime/runtime_backend.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/shell.hpp"

// clang-format off
// After the shell's header: X11's headers define a macro named Status.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// clang-format on

namespace {

using namespace qelvo;

// Records the banner's titles in the page (a mutation observer sees every rendered change, even
// one replaced within the same frame) and clicks the offered update's button.
constexpr char kWatcher[] = R"js(
(() => {
  const banner = document.getElementById('launcher-update');
  const title = document.getElementById('launcher-update-title');
  const button = document.getElementById('install-launcher-update');
  window.__bannerTitles = [];
  // An install asked for while the start-up check of the client still runs is refused ("client
  // work is active") and the banner offers the update again: the player clicks again a moment
  // later, at most ten times.
  let clicks = 0;
  let lastClick = 0;
  const look = () => {
    if (banner.classList.contains('hidden')) return;
    const text = title.textContent;
    const seen = window.__bannerTitles;
    if (seen[seen.length - 1] !== text) seen.push(text);
    if (clicks < 10 && Date.now() - lastClick > 1000 && / is available$/.test(text) &&
        !button.disabled) {
      clicks += 1;
      lastClick = Date.now();
      button.click();
    }
  };
  new MutationObserver(look).observe(banner, {subtree: true, childList: true, characterData: true,
                                              attributes: true});
  const retry = setInterval(() => (clicks < 10 ? look() : clearInterval(retry)), 500);
  look();
  return true;
})()
)js";

struct Watch {
  WebKitWebView* view = nullptr;
  std::string snapshot_path;
  std::size_t printed = 0;
  bool done = false;
};

GtkWindow* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (g_strcmp0(gtk_window_get_role(GTK_WINDOW(it->data)), "main") == 0) {
      found = GTK_WINDOW(it->data);
    }
  }
  g_list_free(windows);
  return found;
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void finish_with_snapshot(Watch* watch) {
  webkit_web_view_get_snapshot(
      watch->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        const bool written = surface != nullptr && cairo_surface_write_to_png(
                                                       surface, w->snapshot_path.c_str()) ==
                                                       CAIRO_STATUS_SUCCESS;
        print_line(written ? "SNAPSHOT " + w->snapshot_path : std::string("SNAPSHOT-FAILED"));
        if (surface != nullptr) cairo_surface_destroy(surface);
        if (GtkWindow* window = main_window()) gtk_window_close(window);
      },
      watch);
}

// Reads the recorded titles; prints the new ones.
gboolean poll_titles(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch->done) return G_SOURCE_REMOVE;
  webkit_web_view_evaluate_javascript(
      watch->view, "JSON.stringify(window.__bannerTitles || [])", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value == nullptr || w->done) {
          if (value != nullptr) g_object_unref(value);
          return;
        }
        char* json_text = jsc_value_to_string(value);
        JSCValue* parsed = jsc_value_new_from_json(jsc_value_get_context(value), json_text);
        g_free(json_text);
        JSCValue* length_value = jsc_value_object_get_property(parsed, "length");
        const int length = jsc_value_to_int32(length_value);
        g_object_unref(length_value);
        bool failed = false;
        for (int i = 0; i < length; ++i) {
          JSCValue* item = jsc_value_object_get_property_at_index(parsed, static_cast<guint>(i));
          char* text = jsc_value_to_string(item);
          g_object_unref(item);
          const std::string title = text != nullptr ? text : "";
          g_free(text);
          if (static_cast<std::size_t>(i) >= w->printed) print_line("BANNER " + title);
          if (title == "Launcher update failed") failed = true;
        }
        w->printed = static_cast<std::size_t>(length);
        g_object_unref(parsed);
        g_object_unref(value);
        if (failed) {
          w->done = true;
          finish_with_snapshot(w);
        }
      },
      watch);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: launcher_update_window SNAPSHOT.png\n", stderr);
    return 64;
  }
  launcher::install_panic_hook(launcher::panic_log_folder());
  auto setup = launcher::run_setup_step(launcher::launcher_build_values());
  if (!setup) return setup.error();
  std::unique_ptr<runtime::LauncherRuntime> rt = std::move(*setup);

  Watch watch;
  watch.snapshot_path = argv[1];
  int code = 0;
  {
    runtime::RuntimeBackend backend(*rt);
    shell::ShellOptions options;
    options.data_dir = rt->fixed.data_dir;
    options.assets = &shell::launcher_ui_assets();
    options.setup = [&watch](shell::WindowControl&) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(main_window()));
      watch.view = WEBKIT_WEB_VIEW(child);
      g_timeout_add_seconds(
          90,
          [](gpointer) -> gboolean {
            print_line("TIMEOUT");
            if (GtkWindow* window = main_window()) gtk_window_close(window);
            return G_SOURCE_REMOVE;
          },
          nullptr);
    };
    options.on_first_paint = [&watch] {
      webkit_web_view_evaluate_javascript(watch.view, kWatcher, -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
      g_timeout_add(100, poll_titles, &watch);
    };
    auto ran = shell::run_shell(options, backend);
    if (!ran) {
      std::fprintf(stderr, "failed to run the window: %s\n", ran.error().c_str());
      return 101;
    }
    watch.done = true;
    code = *ran;
  }
  rt.reset();
  return code;
}
