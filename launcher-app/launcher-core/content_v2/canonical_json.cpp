#include "launcher-core/content_v2/canonical_json.hpp"

#include <algorithm>
#include <vector>

namespace qelvo::content_v2 {
namespace {

bool write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return true;
}

bool write_value(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      out += "null";
      return true;
    case json::Type::Bool:
      out += v.as_bool() ? "true" : "false";
      return true;
    case json::Type::Number:
      if (auto u = v.as_u64()) {
        out += std::to_string(*u);
      } else if (auto i = v.as_i64()) {
        out += std::to_string(*i);
      } else {
        out += v.text();
      }
      return true;
    case json::Type::String:
      return write_string(out, v.text());
    case json::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_value(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case json::Type::Object: {
      std::vector<const json::Member*> members;
      members.reserve(v.members().size());
      for (const auto& m : v.members()) members.push_back(&m);
      std::stable_sort(
          members.begin(), members.end(),
          [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      out.push_back('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_string(out, m->key)) return false;
        out.push_back(':');
        if (!write_value(out, m->value)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

ContentResult<std::string> write_content_canonical_json(const json::Value& value) {
  std::string out;
  if (!write_value(out, value)) return err(content_error(ContentV2ErrorKind::NotCanonical));
  return out;
}

}  // namespace qelvo::content_v2
