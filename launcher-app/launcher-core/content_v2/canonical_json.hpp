// The canonical byte form of content records: no whitespace, object keys in ascending bytewise
// order, numbers as written (the records hold plain decimals), ASCII only.
#pragma once

#include <string>
#include <string_view>

#include "launcher-core/content_v2/error.hpp"
#include "platform/base/json.hpp"

namespace qelvo::content_v2 {

// The canonical bytes of `value` (without a final LF), or NotCanonical when a text holds a byte of
// 0x80 or above.
ContentResult<std::string> write_content_canonical_json(const json::Value& value);

// The byte form every signed or pinned document must have before it is parsed: one final LF, and
// no earlier LF, CR or byte of 0x80 or above. (Its canonical comparison comes after parsing.)
bool has_canonical_bytes(std::string_view document);

}  // namespace qelvo::content_v2
