// The three writers: compact in insertion order, canonical (sorted keys, ASCII), and the pretty
// two-space layout.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void escape_u(std::string& out, unsigned unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// Quotation mark, backslash and control characters escaped; with `ascii`, every character above
// U+007F as \u escapes (surrogate pairs beyond the basic plane). Bytes that are not well-formed
// UTF-8 never reach the output: each maximal ill-formed subpart is written as U+FFFD (as its UTF-8
// bytes, or escaped with `ascii`), so every output is valid JSON text.
void write_string(std::string& out, std::string_view s, bool ascii) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decode(s, i);
      const char32_t cp = d.valid ? d.code_point : utf8::kReplacement;
      if (!ascii) {
        if (d.valid) {
          out.append(s.substr(i, d.length));
        } else {
          out.append(utf8::kReplacementBytes);
        }
        i += d.length;
        continue;
      }
      i += d.length;
      if (cp >= 0x10000) {
        escape_u(out, 0xD800 + ((cp - 0x10000) >> 10));
        escape_u(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        escape_u(out, cp);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (c < 0x20)
          escape_u(out, c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void write_scalar(std::string& out, const Value& v, bool ascii) {
  switch (v.type()) {
    case Type::Null:
      out += "null";
      break;
    case Type::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Type::Number:
      out += v.text();
      break;
    case Type::String:
      write_string(out, v.text(), ascii);
      break;
    default:
      break;
  }
}

void write_flat(std::string& out, const Value& v, bool sorted) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Value& item : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      write_flat(out, item, sorted);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    std::vector<const Member*> members;
    members.reserve(v.members().size());
    for (const Member& m : v.members()) members.push_back(&m);
    if (sorted) {
      std::stable_sort(members.begin(), members.end(),
                       [](const Member* a, const Member* b) { return a->key < b->key; });
    }
    out.push_back('{');
    bool first = true;
    for (const Member* m : members) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, m->key, sorted);
      out.push_back(':');
      write_flat(out, m->value, sorted);
    }
    out.push_back('}');
  } else {
    write_scalar(out, v, sorted);
  }
}

void indent(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

void write_pretty_at(std::string& out, const Value& v, std::size_t level) {
  if (v.is_array()) {
    if (v.items().empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const Value& item : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, level + 1);
      write_pretty_at(out, item, level + 1);
    }
    indent(out, level);
    out.push_back(']');
  } else if (v.is_object()) {
    if (v.members().empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const Member& m : v.members()) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, level + 1);
      write_string(out, m.key, false);
      out += ": ";
      write_pretty_at(out, m.value, level + 1);
    }
    indent(out, level);
    out.push_back('}');
  } else {
    write_scalar(out, v, false);
  }
}

bool all_ascii(const Value& v) {
  auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (v.is_string()) return ascii(v.text());
  for (const Value& item : v.items()) {
    if (!all_ascii(item)) return false;
  }
  for (const Member& m : v.members()) {
    if (!ascii(m.key) || !all_ascii(m.value)) return false;
  }
  return true;
}

// An upper bound of the compact form's length (every byte escaped as \u00XX at worst).
std::size_t compact_bound(const Value& v) {
  std::size_t n = 2 + 6 * v.text().size() + 5;
  for (const Value& item : v.items()) n += 1 + compact_bound(item);
  for (const Member& m : v.members()) n += 4 + 6 * m.key.size() + compact_bound(m.value);
  return n;
}

}  // namespace

SecretString write_compact_secret(const Value& v) {
  std::string out;
  out.reserve(compact_bound(v));
  write_flat(out, v, false);
  return SecretString::adopt(std::move(out));
}

std::string write_compact(const Value& v) {
  std::string out;
  write_flat(out, v, false);
  return out;
}

std::string write_canonical(const Value& v) {
  std::string out;
  write_flat(out, v, true);
  return out;
}

std::optional<std::string> write_canonical_ascii(const Value& v) {
  if (!all_ascii(v)) return std::nullopt;
  return write_canonical(v);
}

std::string write_pretty(const Value& v) {
  std::string out;
  write_pretty_at(out, v, 0);
  return out;
}

}  // namespace qelvo::json
