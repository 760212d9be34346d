// What the launcher's web view is made of apart from its window and the back end: the web context
// (storage and memory cache) and the settings. The first-paint benchmark builds its peer pages from
// the same functions, so that they differ from the launcher only in what the launcher adds.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace qelvo::shell {

// A new web context (the caller owns the reference) that keeps the page's storage under
// `storage_dir` and its disk cache under `storage_dir`/cache, with the smallest cache model that
// keeps an in-memory cache.
WebKitWebContext* new_page_context(const std::string& storage_dir);

// Turns off what the page never uses and what only costs start-up time and memory: accelerated
// (GL) drawing, WebGL, media, audio, capture, real-time connections and the back-forward page
// cache.
void disable_unused_features(WebKitSettings* settings);

// New settings (the caller owns the reference): disable_unused_features, JavaScript without
// opening windows by itself, local storage, no file access from file URIs, the developer tools in
// debug builds, and the console written to standard output when asked.
WebKitSettings* new_page_settings(bool console_to_stdout);

}  // namespace qelvo::shell
