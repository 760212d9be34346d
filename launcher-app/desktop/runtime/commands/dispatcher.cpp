/*
 * Turns the argument text of a call into typed values, or into errors that name the command and
 * the key. CommandArgs::parse runs first and keeps the command's name with the parsed value; the
 * string, secret and boolean readers then look up one key each. They leave the stored value
 * unchanged, so they can be called in any order and repeatedly.
 */
#include "desktop/runtime/commands/dispatcher.hpp"

namespace qelvo::runtime {
namespace {

RuntimeError invalid_arg(std::string_view command, std::string_view key, const json::Error& error) {
  // The decoder's own description, without a position: the arguments arrive as a value.
  return RuntimeError::invalid_argument(command, key, error.message);
}

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

Result<CommandArgs, RuntimeError> CommandArgs::parse(std::string_view command,
                                                     std::string_view text) {
  CommandArgs args;
  args.command_ = std::string(command);
  // Text of blanks only counts as no arguments and becomes an empty object, so a required key is
  // later reported as missing rather than the text as bad JSON.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    args.value_ = json::Value::object();
    return args;
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    return err(RuntimeError::arguments_not_json(command, parsed.error().text()));
  }
  // Any valid JSON is accepted here, even an array such as [1]; the readers then find no object
  // and report the key as missing.
  args.value_ = std::move(*parsed);
  return args;
}

Result<std::string, RuntimeError> CommandArgs::string(std::string_view key) const {
  const json::Value* v = value_.is_object() ? value_.find(key) : nullptr;
  if (!v) return err(RuntimeError::missing_key(command_, key));
  auto s = json::read_string(*v);
  if (!s) return err(invalid_arg(command_, key, s.error()));
  return std::move(*s);
}

Result<SecretString, RuntimeError> CommandArgs::secret(std::string_view key) const {
  const json::Value* v = value_.is_object() ? value_.find(key) : nullptr;
  if (!v) return err(RuntimeError::missing_key(command_, key));
  // Non-strings are refused before read_secret is called, with a text built from the type alone:
  // 1234 gives "invalid type: number, expected a string".
  if (!v->is_string()) {
    // The description names the kind of value only, never the value: it may be a password.
    std::string_view kind = "map";
    switch (v->type()) {
      case json::Type::Null:
        kind = "null";
        break;
      case json::Type::Bool:
        kind = "boolean";
        break;
      case json::Type::Number:
        kind = "number";
        break;
      case json::Type::Array:
        kind = "sequence";
        break;
      // Strings were excluded above, so an object lands here and keeps the initial "map".
      default:
        break;
    }
    return err(
        invalid_arg(command_, key,
                    json::Error{"invalid type: " + std::string(kind) + ", expected a string", {}}));
  }
  auto s = json::read_secret(*v);
  if (!s) return err(invalid_arg(command_, key, s.error()));
  return std::move(*s);
}

Result<bool, RuntimeError> CommandArgs::boolean(std::string_view key) const {
  const json::Value* v = value_.is_object() ? value_.find(key) : nullptr;
  if (!v) return err(RuntimeError::missing_key(command_, key));
  auto b = json::read_bool(*v);
  if (!b) return err(invalid_arg(command_, key, b.error()));
  return *b;
}

}  // namespace qelvo::runtime
