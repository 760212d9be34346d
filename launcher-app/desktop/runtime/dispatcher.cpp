#include "desktop/runtime/dispatcher.hpp"

namespace qelvo::runtime {
namespace {

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_arg(std::string_view command, std::string_view key, const json::Error& error) {
  // The decoder's own description, without a position: the arguments arrive as a value.
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + error.message;
}

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Result<CommandArgs, std::string> CommandArgs::parse(std::string_view command,
                                                    std::string_view text) {
  CommandArgs args;
  args.command_ = std::string(command);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    args.value_ = json::Value::object();
    return args;
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    return err("invalid args for command `" + std::string(command) + "`: " + parsed.error().text());
  }
  args.value_ = std::move(*parsed);
  return args;
}

Result<std::string, std::string> CommandArgs::string(std::string_view key) const {
  const json::Value* v = value_.is_object() ? value_.find(key) : nullptr;
  if (!v) return err(missing_key(command_, key));
  auto s = json::read_string(*v);
  if (!s) return err(invalid_arg(command_, key, s.error()));
  return std::move(*s);
}

Result<SecretString, std::string> CommandArgs::secret(std::string_view key) const {
  const json::Value* v = value_.is_object() ? value_.find(key) : nullptr;
  if (!v) return err(missing_key(command_, key));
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

Result<bool, std::string> CommandArgs::boolean(std::string_view key) const {
  const json::Value* v = value_.is_object() ? value_.find(key) : nullptr;
  if (!v) return err(missing_key(command_, key));
  auto b = json::read_bool(*v);
  if (!b) return err(invalid_arg(command_, key, b.error()));
  return *b;
}

}  // namespace qelvo::runtime
