// The window of the benchmark's peer pages: a GTK window of the launcher's size holding a web view
// made with the launcher's own web context and settings (desktop/shell/web_view_config.hpp), with
// no back end, no bridge and no window policies. With QELVO_STARTUP_TRACE=1 it traces its steps in
// the launcher's "startup-trace <ms> <step>" form.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace qelvo::bench {

struct PeerPage {
  const char* title;  // the window's title, which the benchmark looks for
  // The colour of the window and the view before the page paints ("#rrggbb"), as the launcher
  // shows its page's background; null for the toolkit's and WebKit's own.
  const char* first_frame;
  // Called on the new context before the view exists (for example to register a scheme).
  std::function<void(WebKitWebContext*)> prepare;
  // Starts the page's load in the shown view.
  std::function<void(WebKitWebView*)> load;
};

// Usage: <program> <storage folder>. Runs until the window is closed; 2 on a wrong call or without
// a display.
int run_peer_page(int argc, char** argv, const PeerPage& page);

}  // namespace qelvo::bench
