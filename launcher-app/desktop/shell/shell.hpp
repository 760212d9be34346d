// The launcher's window: one GTK 3 window "main" holding a WebKitGTK web view that shows the page
// from an embedded asset table under the app-local origin app://main/, with the content security
// policy attached, and the bridge between page and back end.
//
// The page sees one frozen global object, window.__QELVO__:
//   __QELVO__.core.invoke(command, args)   -> Promise: the command's JSON result, or rejected with
//   an
//                                             Error whose message is the command's error text
//   __QELVO__.event.listen(name, handler)  -> Promise of an unlisten function; handler({event,
//   payload})
//   __QELVO__.dialog.open(options)         -> Promise: the chosen folder path, or null on cancel
//                                             (options: {title, defaultPath}; always a folder
//                                             picker)
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/backend.hpp"
#include "platform/base/result.hpp"

namespace qelvo::shell {

struct ShellOptions {
  // Where the web view keeps its local storage and cache (a folder "webview" is made inside).
  std::filesystem::path data_dir;
  // The title bar and frame at start (windowDecorations read from settings.json).
  bool decorations = true;
  // The page's files; the window opens "/index.html" from it. Must outlive run_shell.
  const AssetTable* assets = nullptr;
  // The window icon: the entry "/icon.png" of this table, when it has one. Optional.
  const AssetTable* icons = nullptr;
  // Called once on the GTK main thread after the window "main" exists and before the page loads
  // (so before the page's first command). It may switch the decorations through the control, or end
  // the process. Optional.
  std::function<void(WindowControl&)> setup;
  // Called on the main thread when the page has drawn its first frame. Optional.
  std::function<void()> on_first_paint;
  // The page's console messages on standard output (for tests and debugging).
  bool console_to_stdout = false;
};

// Creates the window, registers it with the back end (event sink and window control), runs the GTK
// loop until the window closes and answers the loop's exit code (0 when the window was closed).
// An error text means the shell could not start at all (no display, for example).
Result<int, std::string> run_shell(const ShellOptions& options, Backend& backend);

}  // namespace qelvo::shell
