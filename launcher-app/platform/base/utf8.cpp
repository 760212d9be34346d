#include "platform/base/utf8.hpp"

namespace qelvo::utf8 {

Decoded decode(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = p[at];
  if (c < 0x80) return Decoded{c, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  // The range of the second byte narrows after some lead bytes: this refuses overlong forms,
  // surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return Decoded{};
  }
  std::size_t k = 1;
  for (; k < len && at + k < text.size(); ++k) {
    const unsigned char b = p[at + k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (k == len) return Decoded{cp, len, true};
  return Decoded{kReplacement, k, false};
}

char32_t next(std::string_view text, std::size_t& at) {
  const Decoded d = decode(text, at);
  at += d.valid ? d.length : 1;
  return d.code_point;
}

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_valid(std::string_view text, Substitute how) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
      i += d.length;
    } else {
      out.append(kReplacementBytes);
      i += how == Substitute::EachByte ? 1 : d.length;
    }
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool has_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (is_white_space(next(text, at))) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t at = 0;
  std::size_t first = std::string_view::npos;
  std::size_t last_end = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    if (!is_white_space(next(text, at))) {
      if (first == std::string_view::npos) first = start;
      last_end = at;
    }
  }
  if (first == std::string_view::npos) return {};
  return text.substr(first, last_end - first);
}

}  // namespace qelvo::utf8
