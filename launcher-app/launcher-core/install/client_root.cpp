#include "launcher-core/install/client_root.hpp"

#include "launcher-core/install/client_layout.hpp"
#include "platform/base/sha256.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::install {
namespace {

void append_unit(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

std::string utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t cp = utf8::next(text, at);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_unit(out, static_cast<char16_t>(0xD800 + (v >> 10)));
      append_unit(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      append_unit(out, static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

Result<std::string, platform::OsError> client_root_sha256(const std::string& root) {
  auto canonical = canonical_path(root);
  const std::string& path = canonical ? canonical.value() : root;
  sha256::Hasher hasher;
  static constexpr char kPrefix[] = "QELVO CLIENT ROOT V1";
  hasher.update(kPrefix, sizeof(kPrefix));  // the 20 characters and their NUL
  hasher.update(utf16le(path));
  auto digest = hasher.finish();
  if (!digest) return err(std::move(digest).error());
  return sha256::to_hex(*digest);
}

}  // namespace qelvo::install
