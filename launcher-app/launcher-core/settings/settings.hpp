// The launcher's run-time configuration: the record kept in settings.json in the data directory,
// its built-in defaults, reading with migration and forced flags, validation, the pretty file form
// and the crash-safe save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher-core/settings/settings_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::settings {

// The values fixed at build time that the settings depend on. The program passes the generated
// build constants; tests pass their own.
struct SettingsConstants {
  std::string production_api_base_url;
  std::string production_login_host;
  // Addresses of a retired development service; a file holding exactly one of them is moved to
  // the production value when it is read. Empty: nothing is migrated.
  std::string retired_api_base_url;
  std::string retired_login_host;
};

// Fields in the order of the file's keys.
struct LauncherConfig {
  std::string api_base_url;                // "apiBaseUrl"
  std::string login_host;                  // "loginHost"
  std::uint16_t login_port = 1237;         // "loginPort"
  std::optional<std::string> client_root;  // "clientRoot": the selected game client folder
  std::optional<std::string> proton_path;  // "protonPath": only stored and shown
  std::string locale = "en_us";            // "locale"
  bool skip_intro = true;                  // "skipIntro"
  bool hide_splash = false;                // "hideSplash"
  bool window_decorations = true;          // "windowDecorations"

  bool operator==(const LauncherConfig&) const = default;
};

// The file's name in the data directory and the temporary sibling every save goes through.
inline constexpr char kSettingsFileName[] = "settings.json";
inline constexpr char kSettingsTemporaryName[] = ".settings.json.qelvo-new";

LauncherConfig default_launcher_config(const SettingsConstants& constants);

// Reads settings.json: nothing there (or a link that leads nowhere) gives the defaults and writes
// nothing; a directory, link or other non-file is PathRedirected; otherwise the file is parsed,
// absent keys take defaults, the retired addresses are migrated, skipIntro is forced on and
// hideSplash off, and the result is validated.
Result<LauncherConfig, SettingsError> load_settings(const std::string& path,
                                                    const SettingsConstants& constants);

// The record from the text of a settings file, the parse step of load_settings: an object with
// its keys in any order (absent keys take the defaults, unknown keys are skipped, a repeated key is
// refused) or an array of up to nine values in key order. No migration, no forced flags.
Result<LauncherConfig, SettingsError> parse_launcher_config(std::string_view text,
                                                            const SettingsConstants& constants);

// The first rule the record breaks, in the order: API URL parses, is HTTPS, is a plain base; login
// host; locale.
Status<SettingsError> validate_launcher_config(const LauncherConfig& config);

// The pretty JSON text without the final LF; a path that is not valid UTF-8 fails with Json
// ("path contains invalid UTF-8 characters").
Result<std::string, SettingsError> serialize_launcher_config(const LauncherConfig& config);

// Validates, then writes the text and one LF to ".settings.json.qelvo-new" beside `path` (never
// through a link), syncs it and renames it over `path`. settings.json only ever changes as a whole.
// A plain file left at the temporary name is replaced; a failed write, sync or rename removes the
// temporary file it made.
Status<SettingsError> save_settings(const std::string& path, const LauncherConfig& config);

}  // namespace qelvo::settings
