// The validation rules of the settings record, in their fixed order.
#include "launcher-core/settings/settings.hpp"
#include "launcher-core/url/url.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::settings {

namespace {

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
  if (config.login_host.empty() || utf8::has_white_space(config.login_host)) {
    return err(SettingsError::of(Kind::LoginHostInvalid));
  }
  if (!valid_locale(config.locale)) return err(SettingsError::of(Kind::LocaleInvalid));
  return ok_unit;
}

}  // namespace qelvo::settings
