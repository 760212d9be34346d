// Record decoding in the manner of a derived deserializer: object or array form, unknown,
// duplicate and missing fields, typed reads with exact ranges, and the reader's messages.
#include <limits>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/json_number.hpp"

namespace qelvo::json {

namespace {

// A text as a debug string: quoted, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Only for integer kinds: a Float would print the unused signed member, which is 0.
std::string integer_text(const detail::NumberInfo& n) {
  return n.kind == detail::NumberKind::Unsigned ? std::to_string(n.u) : std::to_string(n.i);
}

Error invalid_value_integer(const Value& v, const detail::NumberInfo& n,
                            std::string_view expected) {
  return error_at(
      v, "invalid value: integer `" + integer_text(n) + "`, expected " + std::string(expected));
}

// Reads an unsigned integer up to `max`, naming the type `expected`.
Result<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max,
                                           std::string_view expected) {
  // A wrong kind and a wrong range give different messages. For a u8, 300 and -1 are an "invalid
  // value: integer", while 1.0, 1e2 and -0 are an "invalid type: floating point", even where the
  // number itself would fit.
  if (!v.is_number()) return err(invalid_type(v, expected));
  const detail::NumberInfo n = detail::classify_number(v.text());
  switch (n.kind) {
    case detail::NumberKind::Unsigned:
      if (n.u > max) return err(invalid_value_integer(v, n, expected));
      return n.u;
    case detail::NumberKind::Signed:
      return err(invalid_value_integer(v, n, expected));
    case detail::NumberKind::Float:
      break;
  }
  return err(invalid_type(v, expected));
}

std::vector<std::string_view> listed_names(std::span<const Field> fields) {
  std::vector<std::string_view> names;
  for (const Field& f : fields) {
    // Hidden fields are left out of the message only; the object form still matches them by name.
    if (!f.hidden) names.push_back(f.name);
  }
  return names;
}

std::optional<Error> read_object_form(const Value& value, std::span<const Field> fields,
                                      bool deny_unknown) {
  // Runs in two passes: members in text order, then a check for fields that never appeared. A bad
  // member is therefore reported before a missing one. Fields read before an error have already
  // written their variables, so the caller must not use a half-filled record.
  std::vector<bool> seen(fields.size(), false);
  for (const Member& m : value.members()) {
    std::size_t index = fields.size();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].name == m.key) {
        index = k;
        break;
      }
    }
    if (index == fields.size()) {
      if (deny_unknown) {
        const std::vector<std::string_view> names = listed_names(fields);
        return Error{"unknown field `" + m.key + "`, " + expected_one_of(names), m.key_end};
      }
      continue;  // skipped; the reader has already checked that it is well-formed
    }
    // Checked before reading, so a second value never overwrites the first. Unknown names have no
    // slot here and may repeat when they are allowed.
    if (seen[index]) return Error{"duplicate field `" + m.key + "`", m.key_end};
    seen[index] = true;
    // A field without a reader counts as known and present, but its value is ignored.
    if (fields[index].read) {
      if (std::optional<Error> e = fields[index].read(m.value)) return e;
    }
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (!seen[k] && fields[k].required) {
      // The first missing field in declaration order is named, at the closing brace of the object.
      return error_at(value, "missing field `" + std::string(fields[k].name) + "`");
    }
  }
  return std::nullopt;
}

std::optional<Error> read_array_form(const Value& value, std::string_view expecting,
                                     std::span<const Field> fields) {
  // Elements are matched to fields by position, so the order of the field list is part of the
  // format. Hidden fields take no element and are not counted in the length message.
  const std::vector<Value>& items = value.items();
  std::size_t listed = 0;
  for (const Field& f : fields) listed += f.hidden ? 0 : 1;
  std::size_t next = 0;
  for (const Field& f : fields) {
    if (f.hidden) continue;
    if (next == items.size()) {
      // Moves on to the next field instead of returning, so a required field after an optional one
      // still fails when the array is too short. With two required fields, [1] gives "invalid
      // length 1" and "with 2 elements".
      if (!f.required) continue;  // trailing values may be left out when they have defaults
      return error_at(value, "invalid length " + std::to_string(items.size()) + ", expected " +
                                 std::string(expecting) + " with " + std::to_string(listed) +
                                 " elements");
    }
    if (f.read) {
      // A field without a reader still uses up its element, which keeps the later fields aligned.
      if (std::optional<Error> e = f.read(items[next])) return e;
    }
    ++next;
  }
  if (next < items.size()) {
    // More elements than fields: the reader stops at the first surplus element.
    return Error{"trailing characters", items[next].start()};
  }
  return std::nullopt;
}

}  // namespace

std::string expected_one_of(std::span<const std::string_view> names) {
  // Also reached when a record has nothing but hidden fields. Otherwise the wording depends on the
  // count: "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
  if (names.empty()) return "there are no fields";
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return "expected " + quoted(names[0]);
  if (names.size() == 2) return "expected " + quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "expected one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k != 0) out += ", ";
    out += quoted(names[k]);
  }
  return out;
}

// Uses the position of the value's last byte, which for a container is its closing bracket.
Error error_at(const Value& v, std::string message) { return Error{std::move(message), v.end()}; }

std::string describe_unexpected(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::String:
      // The whole text of the string goes into the message, escaped so that it stays on one line.
      return "string " + debug_quoted(v.text());
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
    case Type::Number: {
      const detail::NumberInfo n = detail::classify_number(v.text());
      if (n.kind == detail::NumberKind::Float) {
        // The number is printed from its double, not from the literal, so 1e2 is shown as 100.0.
        return "floating point `" + detail::format_double(n.f) + "`";
      }
      return "integer `" + integer_text(n) + "`";
    }
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
  std::string message =
      "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
  // A container is refused before it is entered: the position is just before its opening bracket.
  if (v.is_array() || v.is_object()) {
    Position p = v.start();
    // In {"a":[1]} the bracket is at column 6 and the error is put at column 5, the colon. The
    // test keeps the column from going below zero.
    if (p.column > 0) --p.column;
    return Error{std::move(message), p};
  }
  return error_at(v, std::move(message));
}

std::optional<Error> read_record_as(const Value& value, std::string_view expecting,
                                    std::span<const Field> fields, bool deny_unknown) {
  // The flag for unknown names matters only to the object form; surplus array elements are refused
  // regardless.
  if (value.is_object()) return read_object_form(value, fields, deny_unknown);
  if (value.is_array()) return read_array_form(value, expecting, fields);
  return invalid_type(value, expecting);
}

std::optional<Error> read_record(const Value& value, std::string_view struct_name,
                                 std::span<const Field> fields, bool deny_unknown) {
  return read_record_as(value, "struct " + std::string(struct_name), fields, deny_unknown);
}

Result<std::uint64_t, Error> read_u64(const Value& v) {
  // With the full range as limit the size check cannot fail; a larger integer has already become a
  // double and is refused as a wrong type.
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t, Error> read_u32(const Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return err(std::move(r).error());
  // The cast loses nothing, since read_unsigned has checked the value against the same type's
  // maximum.
  return static_cast<std::uint32_t>(*r);
}

Result<std::uint16_t, Error> read_u16(const Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!r) return err(std::move(r).error());
  return static_cast<std::uint16_t>(*r);
}

Result<std::uint8_t, Error> read_u8(const Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!r) return err(std::move(r).error());
  return static_cast<std::uint8_t>(*r);
}

Result<std::int64_t, Error> read_i64(const Value& v) {
  if (!v.is_number()) return err(invalid_type(v, "i64"));
  const detail::NumberInfo n = detail::classify_number(v.text());
  switch (n.kind) {
    case detail::NumberKind::Signed:
      return n.i;
    case detail::NumberKind::Unsigned:
      // Non-negative literals arrive as Unsigned, even small ones, so both kinds must be handled.
      // 9223372036854775807 is the last one accepted; one more is an invalid value, not a wrong
      // type.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return err(invalid_value_integer(v, n, "i64"));
      }
      return static_cast<std::int64_t>(n.u);
    case detail::NumberKind::Float:
      break;
  }
  return err(invalid_type(v, "i64"));
}

Result<bool, Error> read_bool(const Value& v) {
  // Nothing is converted: 1, 0 and the string "true" are refused.
  if (!v.is_bool()) return err(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::string, Error> read_string(const Value& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.text();
}

Result<SecretString, Error> read_secret(const Value& v) {
  // The error is built only for values that are not strings, so its message never quotes a
  // string's text.
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return SecretString(v.text());
}

std::optional<Error> read_items(const Value& v,
                                const std::function<std::optional<Error>(const Value&)>& read) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const Value& item : v.items()) {
    // Stops at the first failing element; whatever the callback stored for earlier elements stays
    // there.
    if (std::optional<Error> e = read(item)) return e;
  }
  return std::nullopt;
}

Result<std::size_t, Error> read_variant(const Value& v,
                                        std::span<const std::string_view> variants) {
  // Returns the index in the caller's list, so that list must keep the order the caller maps back
  // from. Names are compared exactly, including case.
  auto lookup = [&](std::string_view name, Position at) -> Result<std::size_t, Error> {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      if (variants[k] == name) return k;
    }
    std::string expected =
        variants.empty() ? std::string("there are no variants") : expected_one_of(variants);
    return err(Error{"unknown variant `" + std::string(name) + "`, " + expected, at});
  };
  if (v.is_string()) return lookup(v.text(), v.end());
  // The externally tagged form of a unit variant: {"name": null}.
  if (v.is_object() && v.members().size() == 1) {
    const Member& m = v.members().front();
    // The name is looked up before the content is checked, so {"x": 1} with an unknown x reports
    // the name, not the 1.
    auto index = lookup(m.key, m.key_end);
    if (!index) return index;
    if (!m.value.is_null()) return err(invalid_type(m.value, "unit"));
    return index;
  }
  if (v.is_object() && !v.members().empty()) {
    // At least two members remain at this point, so the second exists; the error points at its
    // key, the first thing that does not belong.
    return err(Error{"expected value", v.members()[1].key_end});
  }
  // Reached by an empty object and by values that are neither strings nor objects.
  return err(Error{"expected value", v.start()});
}

}  // namespace qelvo::json
