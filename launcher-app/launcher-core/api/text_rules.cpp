#include "launcher-core/api/text_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/base/encoding.hpp"
#include "platform/base/rfc3339.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::api {

std::optional<std::size_t> count_scalar_values(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (!d.valid) return std::nullopt;
    i += d.length;
  }
  return n;
}

std::optional<std::size_t> count_utf16_units(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (!d.valid) return std::nullopt;
    i += d.length;
    n += d.code_point >= 0x10000 ? 2 : 1;
  }
  return n;
}

bool is_lower_hex64(std::string_view text) { return encoding::is_lower_sha256_hex(text); }

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::optional<std::uint32_t> read_length_value(std::string_view text) {
  if (!is_visible_ascii(text)) return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

bool parse_token_expiry(std::string_view text, std::chrono::system_clock::time_point now) {
  const auto at = parse_rfc3339(text);
  if (!at) return false;
  UtcInstant limit = utc_instant_of(now);
  limit.seconds -= 30;  // a clock's time is within some 292 years of 1970
  return *at > limit;
}

void append_json_string(SecretString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\"");
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(std::string_view(esc, 6));
        } else {
          out.append(std::string_view(&ch, 1));
        }
    }
  }
  out.append("\"");
}

}  // namespace qelvo::api
