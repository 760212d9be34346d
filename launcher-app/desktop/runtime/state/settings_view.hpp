// The settings as the page sees them.
#pragma once

#include <string>

#include "desktop/runtime/state/config.hpp"

namespace qelvo::runtime {

struct SettingsView {
  std::optional<std::string> client_root;
  std::optional<std::string> proton_path;
  std::string locale;
  bool skip_intro = true;
  bool hide_splash = false;
  bool window_decorations = true;
  bool supported_client_download_available = false;
  bool is_linux = false;  // the Linux-only choices stay off in this build
};

SettingsView build_settings_view(const LauncherConfig& config, bool download_available);
// Compact JSON, keys in their fixed order.
std::string serialize_settings_view(const SettingsView& view);

}  // namespace qelvo::runtime
