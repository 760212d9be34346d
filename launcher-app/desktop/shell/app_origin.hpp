// The page's own origin app://main and the rules built on it: which URIs belong to the app, which
// asset key a request names, and the content security policy sent with every file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelvo::shell {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://main";
inline constexpr std::string_view kStartUri = "app://main/index.html";

// True when the URI lies under app://main (scheme and host compared without case; no user
// information and no port).
bool is_app_uri(std::string_view uri);

// The asset key a URI of the app names: its path, percent-decoded, without query or fragment;
// "/index.html" for the bare origin. None for a URI outside the app or a malformed escape.
std::optional<std::string> asset_key_for_uri(std::string_view uri);

// The policy the page is served with: the fixed directives, with the CSP sources of the shell's
// injected scripts added to script-src.
std::string content_security_policy();

// The files the page's first view draws that the engine would otherwise find only once the
// stylesheet is applied: the artwork, the mark, and the two faces of the headings not already in
// the page's own preload list. Asset keys.
inline constexpr std::string_view kFirstViewImages[] = {"/assets/corvane-coast.webp",
                                                        "/assets/pelidor.webp"};
inline constexpr std::string_view kFirstViewFonts[] = {
    "/assets/cormorant-garamond-600-normal.woff2", "/assets/cormorant-garamond-500-italic.woff2"};

// The Link header value sent with the file of `asset_key`: preloads of the first view's files for
// the page itself ("/index.html"), so they load beside its stylesheet and scripts; none for any
// other file. Fonts are asked for in the stylesheet's anonymous-CORS mode, or the engine would
// fetch them a second time.
std::optional<std::string> first_view_preload_links(std::string_view asset_key);

// A JavaScript string literal (double-quoted) holding exactly the given UTF-8 text.
std::string js_string_literal(std::string_view text);

}  // namespace qelvo::shell
