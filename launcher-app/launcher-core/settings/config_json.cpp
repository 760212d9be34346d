// The JSON form of LauncherConfig: reading (object or array form, defaults for absent keys) and the
// pretty text of the file.
#include <functional>

#include "launcher-core/settings/settings.hpp"
#include "platform/base/json.hpp"

namespace qelvo::settings {

namespace {

using json::Error;
using json::Value;
using Reader = std::function<std::optional<Error>(const Value&)>;

template <typename T, typename Read>
Reader into(T& target, Read read) {
  return [&target, read](const Value& v) -> std::optional<Error> {
    auto r = read(v);
    if (!r) return std::move(r).error();
    target = std::move(r).value();
    return std::nullopt;
  };
}

// null, or a path given as a string.
Reader optional_path(std::optional<std::string>& target) {
  return [&target](const Value& v) -> std::optional<Error> {
    if (v.is_null()) {
      target.reset();
      return std::nullopt;
    }
    if (!v.is_string()) return json::invalid_type(v, "path string");
    target = v.text();
    return std::nullopt;
  };
}

Value optional_path_value(const std::optional<std::string>& path) {
  return path ? Value::string(*path) : Value::null();
}

}  // namespace

Result<LauncherConfig, SettingsError> parse_launcher_config(std::string_view text,
                                                            const SettingsConstants& constants) {
  auto parsed = json::parse(text);
  if (!parsed) return err(SettingsError::of(SettingsError::Kind::Json, parsed.error().text()));
  LauncherConfig c = default_launcher_config(constants);
  const json::Field fields[] = {
      {"apiBaseUrl", into(c.api_base_url, json::read_string), false},
      {"loginHost", into(c.login_host, json::read_string), false},
      {"loginPort", into(c.login_port, json::read_u16), false},
      {"clientRoot", optional_path(c.client_root), false},
      {"protonPath", optional_path(c.proton_path), false},
      {"locale", into(c.locale, json::read_string), false},
      {"skipIntro", into(c.skip_intro, json::read_bool), false},
      {"hideSplash", into(c.hide_splash, json::read_bool), false},
      {"windowDecorations", into(c.window_decorations, json::read_bool), false},
  };
  if (auto e = json::read_record(*parsed, "LauncherConfig", fields, /*deny_unknown=*/false)) {
    return err(SettingsError::of(SettingsError::Kind::Json, e->text()));
  }
  return c;
}

Result<std::string, SettingsError> serialize_launcher_config(const LauncherConfig& c) {
  auto invalid = [](const char* what) {
    return err(SettingsError::of(SettingsError::Kind::Json,
                                 std::string(what) + " contains invalid UTF-8 characters"));
  };
  for (const auto* path : {&c.client_root, &c.proton_path}) {
    if (*path && !json::is_valid_utf8(**path)) return invalid("path");
  }
  for (const std::string* text : {&c.api_base_url, &c.login_host, &c.locale}) {
    if (!json::is_valid_utf8(*text)) return invalid("string");
  }
  Value v = Value::object();
  v.set("apiBaseUrl", Value::string(c.api_base_url))
      .set("loginHost", Value::string(c.login_host))
      .set("loginPort", Value::number(static_cast<unsigned>(c.login_port)))
      .set("clientRoot", optional_path_value(c.client_root))
      .set("protonPath", optional_path_value(c.proton_path))
      .set("locale", Value::string(c.locale))
      .set("skipIntro", Value::boolean(c.skip_intro))
      .set("hideSplash", Value::boolean(c.hide_splash))
      .set("windowDecorations", Value::boolean(c.window_decorations));
  return json::write_pretty(v);
}

}  // namespace qelvo::settings
