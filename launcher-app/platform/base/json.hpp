// The strict JSON reader and the three writers of the launcher and the updater.
//
// Reader: RFC 8259 JSON, nothing more. Trailing characters after the value (other than blank, tab,
// LF, CR) are refused, so is a byte-order mark; nesting is limited; every value remembers the
// position just after it, so record decoding can report errors "at line L column C" the way the
// system's messages expect ("missing field `x`", "unknown field `x`, expected one of `a`, `b`",
// "duplicate field `x`", "invalid type: string \"x\", expected u16", ...).
// Strings are decoded into buffers that are wiped when the value is destroyed, so a parsed response
// holding a token leaves nothing behind.
//
// Writers: compact in the order members were added (declaration order), canonical (compact, object
// keys in bytewise order, ASCII only), and the pretty two-space layout of settings.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::json {

struct Position {
  std::size_t line = 0;    // 1-based; 0 means "no position"
  std::size_t column = 0;  // 1-based column of the last character consumed
};

// The reader's error: a message and, when known, a position.
struct Error {
  std::string message;
  Position position;
  // "<message> at line L column C", or the message alone when line is 0.
  std::string text() const;
};

enum class Type { Null, Bool, Number, String, Array, Object };

struct Member;

class Value {
 public:
  Value() = default;  // null
  Value(const Value&);
  Value& operator=(const Value&);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();  // wipes string and number text

  // Builders (for the writers and tests).
  static Value null();
  static Value boolean(bool b);
  static Value number(std::int64_t n);
  static Value number(std::uint64_t n);
  static Value number(int n) { return number(static_cast<std::int64_t>(n)); }
  static Value number(unsigned n) { return number(static_cast<std::uint64_t>(n)); }
  static Value string(std::string_view s);
  static Value array();
  static Value object();
  // Appends a member (no de-duplication); returns *this for chaining.
  Value& set(std::string_view key, Value v);
  Value& push(Value v);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_string() const { return type_ == Type::String; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_bool() const { return type_ == Type::Bool; }

  bool as_bool() const { return bool_; }
  // String: the decoded text. Number: the literal as written.
  const std::string& text() const { return text_; }
  // Moves a decoded string out into a wiping buffer, leaving this value's text empty.
  SecretString take_secret();
  // Exact integer views of a number literal; none when it is not an integer or out of range.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;

  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  // First member with this key, or nullptr.
  const Value* find(std::string_view key) const;

  // Position just after the value in the text it was read from.
  Position end() const { return end_; }
  // Position of the value's first character (its column is that character's own).
  Position start() const { return start_; }

 private:
  friend class Parser;
  Type type_ = Type::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Position start_;
  Position end_;
};

struct Member {
  std::string key;
  Position key_end;  // position just after the key's closing quote
  Value value;
};

inline Value Value::null() { return Value(); }

struct ReadOptions {
  std::size_t max_depth = 128;  // deeper nesting: "recursion limit exceeded"
};

// Reads exactly one JSON value; only white space may follow it.
Result<Value, Error> parse(std::string_view text, const ReadOptions& options = {});

// ---- Record decoding, in the manner of a derived deserializer ----------------------------------

// "struct <name>" is what type errors name for a record.
struct Field {
  std::string_view name;
  // Decodes the member's value; returns an error to stop. Not called for absent fields.
  std::function<std::optional<Error>(const Value&)> read;
  bool required = true;  // absent required field: "missing field `name`" at the object's end
  // A hidden field is accepted (and checked for repeats) but named in no "expected ..." list and
  // takes no place in the array form; e.g. the tag member of a tagged record.
  bool hidden = false;
};

// Walks an object (or, as a derived deserializer allows, an array of the fields in order) in
// document order: wrong type, unknown field (when deny_unknown), duplicate field and each field's
// own error are reported as they are met; missing required fields afterwards, in declaration order.
std::optional<Error> read_record(const Value& value, std::string_view struct_name,
                                 std::span<const Field> fields, bool deny_unknown = true);
// The same with the full expectation text, e.g. "struct variant FileChangeStamp::Windows"; the
// array form's length errors read "<expecting> with N elements".
std::optional<Error> read_record_as(const Value& value, std::string_view expecting,
                                    std::span<const Field> fields, bool deny_unknown = true);

// Typed reads with the reader's messages ("invalid type: ..., expected u16", "invalid value:
// integer `70000`, expected u16"), positioned at the value's end.
Result<std::uint64_t, Error> read_u64(const Value& v);
Result<std::uint32_t, Error> read_u32(const Value& v);
Result<std::uint16_t, Error> read_u16(const Value& v);
Result<std::uint8_t, Error> read_u8(const Value& v);
Result<std::int64_t, Error> read_i64(const Value& v);
Result<bool, Error> read_bool(const Value& v);
Result<std::string, Error> read_string(const Value& v);
Result<SecretString, Error> read_secret(const Value& v);
// Each element of an array in turn ("invalid type: ..., expected a sequence" otherwise).
std::optional<Error> read_items(const Value& v,
                                const std::function<std::optional<Error>(const Value&)>& read);
// An enumeration text: "unknown variant `x`, expected one of `a`, `b`". Like a derived
// deserializer it also takes the one-member object {"a": null}; other types: "expected value".
Result<std::size_t, Error> read_variant(const Value& v, std::span<const std::string_view> variants);

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`" (the reader's wording;
// the text starts with "expected "); no names at all: "there are no fields".
std::string expected_one_of(std::span<const std::string_view> names);
// An error at a value's end position.
Error error_at(const Value& v, std::string message);
// "invalid type: <what the value is>, expected <expected>" at the value's end; an array or object
// is refused before it is entered, so the position is the column just before its bracket.
Error invalid_type(const Value& v, std::string_view expected);
// What a value is, as type errors name it: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map".
std::string describe_unexpected(const Value& v);
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// ---- Writers ----------------------------------------------------------------------------------
// Strings are escaped the same way by all three: quotation mark and backslash with a backslash,
// \b \f \n \r \t, every other byte below 0x20 as \u00xx (lower-case hex); the solidus and 0x7F
// stay as they are. Numbers are written as their text (the literal read, or the decimal built).

// Compact, members in the order they were added, non-ASCII written as UTF-8.
std::string write_compact(const Value& v);
// The compact form straight into a wiping buffer, for request bodies that carry a secret: the
// buffer is reserved once up front, so no partial copy is left in freed memory.
SecretString write_compact_secret(const Value& v);
// Compact canonical: object keys in bytewise order, every non-ASCII character as \uXXXX escapes.
std::string write_canonical(const Value& v);
// Canonical as above, for documents that must be ASCII: none when a key or string holds a byte of
// 0x80 or above.
std::optional<std::string> write_canonical_ascii(const Value& v);
// Two-space pretty layout ("key": value, one member per line, empty containers as {} and []);
// members in the order they were added; no trailing newline.
std::string write_pretty(const Value& v);

}  // namespace qelvo::json
