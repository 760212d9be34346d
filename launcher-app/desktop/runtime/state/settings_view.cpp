/*
 * Turns the launcher's configuration into a numbered view and writes it as JSON for the page.
 * build_settings_view draws the number from a process-wide counter, answer_settings notes it for
 * the calling thread, and take_answered_settings hands it over once. The answer must therefore be
 * written and its number taken on the same thread.
 */
#include "desktop/runtime/state/settings_view.hpp"

#include <atomic>
#include <utility>

#include "platform/base/json.hpp"

namespace qelvo::runtime {
namespace {
std::atomic<std::uint64_t> g_settings_sequence{0};
// The number of the view the current command answers with (commands run one per thread).
thread_local std::uint64_t t_answered_settings = 0;
}  // namespace

SettingsView build_settings_view(const LauncherConfig& config, bool download_available) {
  // fetch_add returns the old value, so the first view gets 0 + 1 = 1 and 0 stays free to mean
  // that nothing was answered. Relaxed order is enough for distinct numbers; that they follow the
  // order of the settings comes from the caller's mutex.
  return SettingsView{config.client_root,
                      config.proton_path,
                      config.locale,
                      config.skip_intro,
                      config.hide_splash,
                      config.window_decorations,
                      download_available,
                      false,
                      g_settings_sequence.fetch_add(1, std::memory_order_relaxed) + 1};
}

std::string answer_settings(const SettingsView& view) {
  t_answered_settings = view.sequence;
  return serialize_settings_view(view);
}

std::uint64_t take_answered_settings() { return std::exchange(t_answered_settings, 0); }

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
  v.set("sequence", json::Value::number(view.sequence));
  return json::write_compact(v);
}

}  // namespace qelvo::runtime
