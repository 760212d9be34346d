#include "launcher-core/session/stored_session.hpp"

#include <array>

#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"

namespace qelvo::session {
namespace {

// The entry's text is secret, so a value of the wrong type is named by its kind alone, never by
// its content (the reader's own descriptions quote strings and numbers).
std::string kind_of(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      return "null";
    case json::Type::Bool:
      return "boolean";
    case json::Type::Number:
      return "number";
    case json::Type::String:
      return "string";
    case json::Type::Array:
      return "sequence";
    case json::Type::Object:
      return "map";
  }
  return "value";
}

Result<SecretString, json::Error> read_text(const json::Value& v) {
  if (!v.is_string()) {
    return err(json::error_at(v, "invalid type: " + kind_of(v) + ", expected a string"));
  }
  return json::read_secret(v);
}

}  // namespace

Result<StoredSession, std::string> decode_stored_session(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(parsed.error().text());
  if (!parsed->is_object() && !parsed->is_array()) {
    return err(json::error_at(
                   *parsed, "invalid type: " + kind_of(*parsed) + ", expected struct StoredSession")
                   .text());
  }
  StoredSession session;
  const std::array<json::Field, 2> fields = {
      json::json_field("username", session.username, read_text),
      json::json_field("refreshToken", session.refresh_token, read_text),
  };
  if (auto e = json::read_record(*parsed, "StoredSession", fields, /*deny_unknown=*/false)) {
    return err(e->text());  // `session` wipes what was decoded so far
  }
  return session;
}

Result<SecretString, std::string> encode_stored_session(const StoredSession& session) {
  if (!json::is_valid_utf8(session.username.view())) {
    return err(std::string("field `username` is not valid UTF-8"));
  }
  if (!json::is_valid_utf8(session.refresh_token.view())) {
    return err(std::string("field `refreshToken` is not valid UTF-8"));
  }
  json::Value v = json::Value::object();
  v.set("username", json::Value::string(session.username.view()));
  v.set("refreshToken", json::Value::string(session.refresh_token.view()));
  return json::write_compact_secret(v);
}

}  // namespace qelvo::session
