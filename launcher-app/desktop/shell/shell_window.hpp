// The window "main" and what hangs on it; used only inside the shell, on the GTK main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/backend.hpp"
#include "desktop/shell/event_pump.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/page_restart.hpp"
#include "desktop/shell/web_view_config.hpp"

namespace qelvo::shell {

struct ShellWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  Backend* backend = nullptr;
  const AssetTable* assets = nullptr;
  std::string policy;  // the content security policy header value
  std::shared_ptr<WindowGate> gate;
  std::shared_ptr<EventPump> events;
  bool picker_open = false;
  bool painted = false;
  bool console_to_stdout = false;
  std::function<void()> on_first_paint;
  std::filesystem::path data_dir;  // the launcher's data folder (its error log)
  bool start_asked = false;        // a page has asked for the start-up sequence
  PageEnds page_ends;
  std::chrono::steady_clock::time_point opened_at;  // when the page shown was asked for

  // True when the web view shows a document of the app origin.
  bool shows_app_page() const;
};

// The web context (storage under `storage_dir`, the app scheme) and the web view with its policies.
void create_web_view(ShellWindow& shell, const std::string& storage_dir, bool console_to_stdout);

// A new web view with its policies in the same context (shell.view; not yet in the window).
void create_view(ShellWindow& shell);

// What the event pump sends its scripts to: `view`, which shows the page numbered `page`.
std::shared_ptr<PageView> page_view_of(WebKitWebView* view, unsigned page);

// The page's message handlers: commands, the folder picker, the first-paint signal.
void install_bridge(ShellWindow& shell);

// Loads the page: the start page, or the reloaded page once a page has asked for the start-up
// sequence.
void open_page(ShellWindow& shell);

// Watches the page's process: when it ends, records the end in the error log and shows the page
// again in a new view (a new process, and a new accessible object for screen readers); after the
// third end within a minute, shows a native message in place of the view.
void watch_page_process(ShellWindow& shell);

// Shows the native folder picker and answers the page's dialog.open.
void open_folder_picker(ShellWindow& shell, WebKitScriptMessageReply* reply, JSCValue* request);

}  // namespace qelvo::shell
