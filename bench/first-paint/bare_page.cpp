// The peer of the first-paint benchmark: a bare WebKitGTK 4.1 page in a GTK window of the
// launcher's size, with a solid background and one heading, loaded from a string. It runs until its
// window is closed. With QELVO_STARTUP_TRACE=1 it traces its steps on standard error in the
// launcher's "startup-trace <ms> <step>" form.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare page</title></head>"
    "<body style=\"margin:0;background:#2a6f97;color:#ffffff;font:16px sans-serif\">"
    "<h1 style=\"margin:24px\">Bare page</h1></body></html>";

bool tracing() {
  const char* value = std::getenv("QELVO_STARTUP_TRACE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void trace(const char* step) {
  if (!tracing()) return;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::fprintf(stderr, "startup-trace %.3f %s\n", ms, step);
}

void trace_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static constexpr const char* kStages[] = {"load-started", "load-redirected", "load-committed",
                                            "load-finished"};
  if (event >= 0 && event < 4) trace(kStages[event]);
}

}  // namespace

int main(int argc, char** argv) {
  trace("main");
  gtk_init(&argc, &argv);
  trace("gtk-ready");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKit page");
  gtk_window_set_default_size(GTK_WINDOW(window), 940, 620);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  trace("view-created");
  g_signal_connect(view, "load-changed", G_CALLBACK(trace_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  trace("window-shown");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_main();
  return 0;
}
