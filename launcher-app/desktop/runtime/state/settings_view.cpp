#include "desktop/runtime/state/settings_view.hpp"

#include "platform/base/json.hpp"

namespace qelvo::runtime {

SettingsView build_settings_view(const LauncherConfig& config, bool download_available) {
  return SettingsView{
      config.client_root, config.proton_path,        config.locale,      config.skip_intro,
      config.hide_splash, config.window_decorations, download_available, false};
}

std::string serialize_settings_view(const SettingsView& view) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? json::Value::string(*v) : json::Value::null();
  };
  json::Value v = json::Value::object();
  v.set("clientRoot", text_or_null(view.client_root));
  v.set("protonPath", text_or_null(view.proton_path));
  v.set("locale", json::Value::string(view.locale));
  v.set("skipIntro", json::Value::boolean(view.skip_intro));
  v.set("hideSplash", json::Value::boolean(view.hide_splash));
  v.set("windowDecorations", json::Value::boolean(view.window_decorations));
  v.set("supportedClientDownloadAvailable",
        json::Value::boolean(view.supported_client_download_available));
  v.set("isLinux", json::Value::boolean(view.is_linux));
  return json::write_compact(v);
}

}  // namespace qelvo::runtime
