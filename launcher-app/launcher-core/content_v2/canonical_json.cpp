#include "launcher-core/content_v2/canonical_json.hpp"

namespace qelvo::content_v2 {

ContentResult<std::string> write_content_canonical_json(const json::Value& value) {
  auto out = json::write_canonical_ascii(value);
  if (!out) return err(content_error(ContentV2ErrorKind::NotCanonical));
  return std::move(*out);
}

bool has_canonical_bytes(std::string_view document) {
  if (document.empty() || document.back() != '\n') return false;
  for (std::size_t i = 0; i + 1 < document.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(document[i]);
    if (c == '\n' || c == '\r' || c >= 0x80) return false;
  }
  return true;
}

}  // namespace qelvo::content_v2
