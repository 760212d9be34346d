// The watcher of the page's theme: a script of its own isolated world and its message handler.
#include <cstdio>
#include <optional>
#include <string>

#include "desktop/shell/first_frame_theme.hpp"
#include "desktop/shell/glib_handles.hpp"
#include "desktop/shell/shell_window.hpp"

namespace qelvo::shell {
namespace {

constexpr const char* kThemeWorld = "qelvo-theme";
constexpr const char* kThemeHandler = "qelvoTheme";

// Runs when the document is parsed (the page's theme bootstrap has run by then): reports the root
// element's data-theme, then again whenever it changes. The DOM is shared with the page; the
// world's globals and the handler are not.
constexpr const char* kThemeScript = R"js((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.qelvoTheme;
  const root = document.documentElement;
  if (!handler || !root) return;
  let last = null;
  const report = () => {
    const theme = root.getAttribute('data-theme');
    if (theme === null || theme === last) return;
    last = theme;
    handler.postMessage(theme).catch(() => {});
  };
  new MutationObserver(report).observe(root, { attributes: true, attributeFilter: ['data-theme'] });
  report();
})();)js";

struct ThemeWatch {
  ShellWindow* shell;
  std::filesystem::path data_dir;
  PageTheme stored;
};

gboolean on_theme(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                  gpointer data) {
  auto* watch = static_cast<ThemeWatch*>(data);
  GObjectRef<JSCValue> null_value(jsc_value_new_null(jsc_value_get_context(message)));
  webkit_script_message_reply_return_value(reply, null_value.get());
  if (!watch->shell->shows_app_page() || !jsc_value_is_string(message)) return TRUE;
  GChars word(jsc_value_to_string(message));
  // A document without the page's theme (no attribute, another value) changes nothing.
  std::optional<PageTheme> theme = parse_page_theme(word ? word.get() : "");
  if (!theme || *theme == watch->stored) return TRUE;
  auto stored = store_page_theme(watch->data_dir, *theme);
  if (!stored) {
    // The next start shows the previous theme's colour until the page paints.
    std::fprintf(stderr, "the window theme was not remembered: %s\n",
                 stored.error().text().c_str());
    return TRUE;
  }
  watch->stored = *theme;
  return TRUE;
}

}  // namespace

void watch_page_theme(ShellWindow& shell, const std::filesystem::path& data_dir,
                      PageTheme remembered) {
  auto* watch = new ThemeWatch{&shell, data_dir, remembered};
  std::string signal = std::string("script-message-with-reply-received::") + kThemeHandler;
  g_signal_connect_data(
      shell.content, signal.c_str(), G_CALLBACK(on_theme), watch,
      [](gpointer data, GClosure*) { delete static_cast<ThemeWatch*>(data); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(
      shell.content, kThemeHandler, kThemeWorld);
  const char* allow[] = {"app://main/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kThemeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      kThemeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(shell.content, script);
  webkit_user_script_unref(script);
}

}  // namespace qelvo::shell
