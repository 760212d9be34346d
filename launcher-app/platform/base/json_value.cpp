// The JSON value: builders, exact integer views, and wiping of decoded text on destruction.
#include <string>

#include "platform/base/json.hpp"
#include "platform/base/json_number.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::json {

std::string Error::text() const {
  if (position.line == 0) return message;
  return message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

Value::Value(const Value& other)
    : type_(other.type_),
      bool_(other.bool_),
      items_(other.items_),
      members_(other.members_),
      start_(other.start_),
      end_(other.end_) {
  text_.reserve(other.text_.size());
  text_.assign(other.text_);
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value::~Value() { wipe_string(text_); }

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

Value Value::number(std::int64_t n) {
  Value v;
  v.type_ = Type::Number;
  v.text_ = std::to_string(n);
  return v;
}

Value Value::number(std::uint64_t n) {
  Value v;
  v.type_ = Type::Number;
  v.text_ = std::to_string(n);
  return v;
}

Value Value::string(std::string_view s) {
  Value v;
  v.type_ = Type::String;
  v.text_.reserve(s.size());
  v.text_.assign(s.data(), s.size());
  return v;
}

Value Value::array() {
  Value v;
  v.type_ = Type::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.type_ = Type::Object;
  return v;
}

Value& Value::set(std::string_view key, Value v) {
  members_.push_back(Member{std::string(key), Position{}, std::move(v)});
  return *this;
}

Value& Value::push(Value v) {
  items_.push_back(std::move(v));
  return *this;
}

SecretString Value::take_secret() {
  SecretString secret = SecretString::adopt(std::move(text_));
  text_.clear();
  return secret;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (type_ != Type::Number) return std::nullopt;
  const detail::NumberInfo n = detail::classify_number(text_);
  if (n.kind != detail::NumberKind::Unsigned) return std::nullopt;
  return n.u;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (type_ != Type::Number) return std::nullopt;
  const detail::NumberInfo n = detail::classify_number(text_);
  if (n.kind == detail::NumberKind::Signed) return n.i;
  if (n.kind == detail::NumberKind::Unsigned && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(n.u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (type_ != Type::Number) return std::nullopt;
  return detail::classify_number(text_).f;
}

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

}  // namespace qelvo::json
