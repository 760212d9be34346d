#include "launcher-core/content_v2/canonical_json.hpp"

namespace qelvo::content_v2 {

ContentResult<std::string> write_content_canonical_json(const json::Value& value) {
  auto out = json::write_canonical_ascii(value);
  if (!out) return err(content_error(ContentV2ErrorKind::NotCanonical));
  return std::move(*out);
}

}  // namespace qelvo::content_v2
