// The second peer of the first-paint benchmark: the launcher's own page, served from the same
// embedded files with the same headers on the app scheme, in a web view made as the launcher makes
// its own, with the window's first-frame colour of the dark theme, but without the back end and
// without the bridge: every command fails at once and the page shows its sign-in view with the
// failure's text.
#include <string>

#include "desktop/shell/app_origin.hpp"
#include "desktop/shell/app_scheme.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/first_frame_theme.hpp"
#include "peer_window.hpp"

namespace {

using namespace qelvo::shell;

const std::string& policy() {
  static const std::string value = content_security_policy();
  return value;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  answer_app_request(request, &launcher_ui_assets(), policy());
}

}  // namespace

int main(int argc, char** argv) {
  return qelvo::bench::run_peer_page(
      argc, argv,
      {"Launcher page without back end", page_background(PageTheme::Dark),
       [](WebKitWebContext* context) { register_app_scheme(context, serve, nullptr); },
       [](WebKitWebView* view) {
         webkit_web_view_load_uri(view, std::string(kStartUri).c_str());
       }});
}
