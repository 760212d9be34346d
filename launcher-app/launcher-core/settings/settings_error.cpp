#include "launcher-core/settings/settings_error.hpp"

namespace qelvo::settings {

std::string SettingsError::text() const {
  switch (kind) {
    case Kind::PathRedirected:
      return "launcher settings path is redirected or invalid";
    case Kind::ApiUrlInvalid:
      return "launcher API URL is invalid: " + detail;
    case Kind::ApiUrlNotPlainBase:
      return "launcher API URL must be a plain base URL";
    case Kind::ApiUrlNotHttps:
      return "launcher API requires HTTPS";
    case Kind::LoginHostInvalid:
      return "login host is invalid";
    case Kind::LocaleInvalid:
      return "locale is invalid";
    case Kind::Io:
      return "could not access launcher settings: " + io.text();
    case Kind::Json:
      return "launcher settings JSON is invalid: " + detail;
  }
  return "launcher settings error";
}

}  // namespace qelvo::settings
