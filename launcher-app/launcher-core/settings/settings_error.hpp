// The error of reading, validating and saving settings.json, with its fixed texts.
#pragma once

#include <string>

#include "platform/os/error.hpp"

namespace qelvo::settings {

struct SettingsError {
  enum class Kind {
    PathRedirected,      // "launcher settings path is redirected or invalid"
    ApiUrlInvalid,       // "launcher API URL is invalid: " + the URL parser's description
    ApiUrlNotPlainBase,  // "launcher API URL must be a plain base URL"
    ApiUrlNotHttps,      // "launcher API requires HTTPS"
    LoginHostInvalid,    // "login host is invalid"
    LocaleInvalid,       // "locale is invalid"
    Io,                  // "could not access launcher settings: " + the system error's text
    Json,                // "launcher settings JSON is invalid: " + the reader's or writer's message
  };
  Kind kind = Kind::Io;
  std::string detail;    // the URL description (ApiUrlInvalid) or the JSON message (Json)
  platform::OsError io;  // for Io

  static SettingsError of(Kind kind, std::string detail = {}) {
    return {kind, std::move(detail), {}};
  }
  static SettingsError io_error(platform::OsError e) { return {Kind::Io, {}, std::move(e)}; }

  std::string text() const;
};

inline std::string format_settings_error(const SettingsError& e) { return e.text(); }

}  // namespace qelvo::settings
