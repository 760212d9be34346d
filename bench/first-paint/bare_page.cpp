// The first peer of the first-paint benchmark: one heading on a solid background, loaded from a
// string into a web view made as the launcher makes its own.
#include "peer_window.hpp"

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare page</title></head>"
    "<body style=\"margin:0;background:#2a6f97;color:#ffffff;font:16px sans-serif\">"
    "<h1 style=\"margin:24px\">Bare page</h1></body></html>";

}  // namespace

int main(int argc, char** argv) {
  return qelvo::bench::run_peer_page(
      argc, argv, {"Bare WebKit page", "#2a6f97", nullptr, [](WebKitWebView* view) {
                     webkit_web_view_load_html(view, kPage, "about:blank");
                   }});
}
