/*
 * Runs one web page in a GTK window until that window is destroyed, tracing each startup step on
 * the way. The caller's page supplies the title, an optional first colour, an optional hook for
 * the web context and the load itself. The order is fixed: context, hook, view, signal handlers,
 * shown window, then load.
 */
#include "peer_window.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <iterator>

#include "desktop/shell/startup_trace.hpp"
#include "desktop/shell/web_view_config.hpp"

namespace qelvo::bench {
namespace {

using shell::trace_startup;

void trace_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static constexpr const char* kStages[] = {"load-started", "load-redirected", "load-committed",
                                            "load-finished"};
  const auto stage = static_cast<unsigned>(event);
  if (stage < std::size(kStages)) trace_startup(kStages[stage]);
}

}  // namespace

int run_peer_page(int argc, char** argv, const PeerPage& page) {
  trace_startup("main");
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <storage folder>\n", argc > 0 ? argv[0] : "peer");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  trace_startup("gtk-ready");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), page.title);
  gtk_window_set_default_size(GTK_WINDOW(window), 940, 620);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebContext* context = shell::new_page_context(argv[1]);
  // Runs before the view exists, so whatever it registers on the context is in place for the first
  // load.
  if (page.prepare) page.prepare(context);
  WebKitSettings* settings = shell::new_page_settings(false);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  // The view holds its own reference to the settings, so the local one can go.
  g_object_unref(settings);
  trace_startup("view-created");
  if (page.first_frame != nullptr) {
    GdkRGBA colour{};
    gdk_rgba_parse(&colour, page.first_frame);
    webkit_web_view_set_background_color(view, &colour);
    gtk_widget_override_background_color(window, GTK_STATE_FLAG_NORMAL, &colour);
  }
  // Connected before the load begins, otherwise the load-started step could be missed.
  if (shell::startup_trace_enabled())
    g_signal_connect(view, "load-changed", G_CALLBACK(trace_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  trace_startup("window-shown");
  page.load(view);
  gtk_main();
  g_object_unref(context);
  return 0;
}

}  // namespace qelvo::bench
