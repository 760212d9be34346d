/*
 * Decides which URIs belong to the page's origin, maps them to asset keys, and builds the policy,
 * Link value and script text sent around them. A key is made in steps: the origin check, the cut
 * of query and fragment, then a single pass of percent-decoding. A refused input gives an empty
 * optional, which the caller must check before using the key.
 */
#include "desktop/shell/app_origin.hpp"

#include <cctype>
#include <cstdio>

#include "desktop/shell/init_script.hpp"

namespace qelvo::shell {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (!starts_with_nocase(uri, kAppOrigin)) return false;
  if (uri.size() == kAppOrigin.size()) return true;
  char next = uri[kAppOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::optional<std::string> asset_key_for_uri(std::string_view uri) {
  if (!is_app_uri(uri)) return std::nullopt;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // Cutting before decoding keeps an escaped %3F in the key as a plain '?' instead of ending the
  // path there.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return std::string("/index.html");
  std::string key;
  key.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      key += rest[i];
      continue;
    }
    // Both hex digits must exist: for "/a%4", i is 2 and the size 4, so 4 >= 4 refuses it.
    if (i + 2 >= rest.size()) return std::nullopt;
    int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
    // %00 is refused with the bad digits, so no escape can put a NUL into the key.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    key += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return key;
}

std::string content_security_policy() {
  std::string policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
      "'self'";
  policy += ' ';
  policy += bridge_init_script().csp_source;
  return policy;
}

std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Escaped so that text holding "</script>" cannot close an inline script element around the
      // literal.
      case '<':
        out += "\\x3c";
        break;
      default:
        // Two digits are always written, so a following hex character is not read into the escape.
        // Bytes from 0x80 up pass unchanged, keeping UTF-8 sequences whole.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  // U+2028 and U+2029 (E2 80 A8/A9) are line terminators in older script grammars.
  for (size_t pos = 0; (pos = out.find("\xE2\x80", pos)) != std::string::npos;) {
    if (pos + 2 < out.size() && (out[pos + 2] == '\xA8' || out[pos + 2] == '\xA9')) {
      std::string esc = out[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Three bytes become the six characters of the escape, and the search resumes after them.
      out.replace(pos, 3, esc);
      pos += esc.size();
    } else {
      pos += 2;
    }
  }
  return out + "\"";
}

std::optional<std::string> first_view_preload_links(std::string_view asset_key) {
  if (asset_key != "/index.html") return std::nullopt;
  std::string links;
  auto add = [&links](std::string_view key, std::string_view attributes) {
    if (!links.empty()) links += ", ";
    links += "<";
    links += key;
    links += ">; rel=preload; ";
    links += attributes;
  };
  for (std::string_view image : kFirstViewImages) add(image, "as=image");
  for (std::string_view font : kFirstViewFonts)
    add(font, "as=font; type=\"font/woff2\"; crossorigin=anonymous");
  return links;
}

}  // namespace qelvo::shell
