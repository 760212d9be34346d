// Reading settings.json at start-up.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "launcher-core/settings/settings.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::settings {

namespace {

// No settings file the launcher writes comes near this size (two paths of at most 32,767 bytes
// each, even with every byte escaped, stay far below it).
constexpr std::uint64_t kSettingsFileLimit = 1u << 20;

SettingsError io(platform::OsError e) { return SettingsError::io_error(std::move(e)); }

SettingsError too_large() {
  return io(platform::OsError::custom(
      "the settings file is larger than " + std::to_string(kSettingsFileLimit) + " bytes", EFBIG));
}

// Opens the regular file itself (a link there is refused, never followed) and reads all of it; a
// file above the bound is refused from its size, and one that grows beyond it while being read
// is refused too.
Result<std::string, SettingsError> read_whole_file(const std::string& path) {
  auto opened = platform::open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (opened.error().code == ELOOP) {
      return err(SettingsError::of(SettingsError::Kind::PathRedirected));
    }
    return err(io(std::move(opened).error()));
  }
  platform::UniqueFd file = std::move(*opened);
  auto status = platform::status_of(file.get());
  if (!status) return err(io(status.error()));
  if (!status->is_regular()) return err(SettingsError::of(SettingsError::Kind::PathRedirected));
  if (status->size > kSettingsFileLimit) return err(too_large());
  std::string text;
  text.reserve(status->size);
  char buf[16384];
  while (true) {
    auto n = platform::read_some(file.get(), buf, sizeof buf);
    if (!n) return err(io(n.error()));
    if (*n == 0) break;
    if (text.size() + *n > kSettingsFileLimit) return err(too_large());
    text.append(buf, *n);
  }
  return text;
}

}  // namespace

LauncherConfig default_launcher_config(const SettingsConstants& constants) {
  LauncherConfig config;
  config.api_base_url = constants.production_api_base_url;
  config.login_host = constants.production_login_host;
  return config;
}

Result<LauncherConfig, SettingsError> load_settings(const std::string& path,
                                                    const SettingsConstants& constants) {
  // Nothing at the path, following links (a dangling link included): the defaults, nothing written.
  struct stat followed;
  if (::stat(path.c_str(), &followed) != 0) return default_launcher_config(constants);

  // The entry itself: only a regular file is read. A directory or a link is a redirection; so is a
  // FIFO, socket or device, which would block or never end.
  auto own = platform::own_status(path);
  if (!own) return err(io(own.error()));
  if (!own->is_regular()) return err(SettingsError::of(SettingsError::Kind::PathRedirected));

  auto text = read_whole_file(path);
  if (!text) return err(std::move(text).error());
  auto parsed = parse_launcher_config(*text, constants);
  if (!parsed) return parsed;
  LauncherConfig config = std::move(parsed).value();

  // Retired development addresses give way to the production ones, each compared byte for byte.
  if (!constants.retired_api_base_url.empty() &&
      config.api_base_url == constants.retired_api_base_url) {
    config.api_base_url = constants.production_api_base_url;
  }
  if (!constants.retired_login_host.empty() && config.login_host == constants.retired_login_host) {
    config.login_host = constants.production_login_host;
  }
  // The intro is always skipped and the splash screen always shown, whatever the file holds.
  config.skip_intro = true;
  config.hide_splash = false;

  if (auto valid = validate_launcher_config(config); !valid) return err(std::move(valid).error());
  return config;
}

}  // namespace qelvo::settings
