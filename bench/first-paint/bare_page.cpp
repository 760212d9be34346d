// The peer of the first-paint benchmark: a bare WebKitGTK 4.1 page in a GTK window of the
// launcher's size, with a solid background and one heading, loaded from a string. It runs until its
// window is closed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare page</title></head>"
    "<body style=\"margin:0;background:#2a6f97;color:#ffffff;font:16px sans-serif\">"
    "<h1 style=\"margin:24px\">Bare page</h1></body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKit page");
  gtk_window_set_default_size(GTK_WINDOW(window), 940, 620);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_main();
  return 0;
}
