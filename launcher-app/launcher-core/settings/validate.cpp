// The validation rules of the settings record, in their fixed order.
#include "launcher-core/settings/settings.hpp"
#include "launcher-core/url/url.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::settings {

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Whether the text holds a character of the Unicode White_Space set. Bytes that do not form a
// UTF-8 sequence are not white space.
bool has_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_white_space(utf8::next(s, i))) return true;
  }
  return false;
}

bool valid_locale(std::string_view locale) {
  if (locale.empty() || locale.size() > 16) return false;
  for (char c : locale) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Status<SettingsError> validate_launcher_config(const LauncherConfig& config) {
  using Kind = SettingsError::Kind;
  auto url = url::parse(config.api_base_url);
  if (!url) return err(SettingsError::of(Kind::ApiUrlInvalid, std::string(url.error().text())));
  if (url->scheme != "https") return err(SettingsError::of(Kind::ApiUrlNotHttps));
  const std::string_view href = url->serialized;
  if (href.substr(0, 7) != "https:/" || !url->username.empty() || !url->password.empty()) {
    return err(SettingsError::of(Kind::ApiUrlNotPlainBase));
  }
  if (config.login_host.empty() || has_white_space(config.login_host)) {
    return err(SettingsError::of(Kind::LoginHostInvalid));
  }
  if (!valid_locale(config.locale)) return err(SettingsError::of(Kind::LocaleInvalid));
  return ok_unit;
}

}  // namespace qelvo::settings
