// The app scheme: how its requests are answered from the embedded page files, and its registration
// on a web context.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "desktop/shell/assets.hpp"

namespace qelvo::shell {

// Registers the app scheme on `context`, answered by `serve` (called with `data`), and marks it
// secure and CORS-enabled.
void register_app_scheme(WebKitWebContext* context, WebKitURISchemeRequestCallback serve,
                         gpointer data);

// Answers a request of the app scheme with the file of `assets` it names (404 for none, or when
// `assets` is null), sent with the content security policy `policy`, "nosniff", "no-store" and,
// for the page itself, the Link preloads of its first view.
void answer_app_request(WebKitURISchemeRequest* request, const AssetTable* assets,
                        const std::string& policy);

}  // namespace qelvo::shell
