// The settings as the page sees them.
#pragma once

#include <cstdint>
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
  // Rising over the whole process in the order views are built; the JSON carries it last, as
  // "sequence", so the page can keep the newest of the views it receives in any order. Only the
  // page sees it: settings.json is written from LauncherConfig.
  std::uint64_t sequence = 0;
};

// Built under the state mutex, so that of two views the one with the higher number shows the
// settings as they stood later.
SettingsView build_settings_view(const LauncherConfig& config, bool download_available);
// Compact JSON, keys in their fixed order, the view's number last.
std::string serialize_settings_view(const SettingsView& view);
// The JSON text of a view that a command answers with. Its number is noted for the calling thread,
// as answer_snapshot notes a snapshot's: the answer's delivery uses it to tell whether newer
// settings already went to the page (EventEmitter::deliver_answer).
std::string answer_settings(const SettingsView& view);
// The number noted by the calling thread's last answer_settings, 0 when there was none; the note
// is cleared.
std::uint64_t take_answered_settings();

}  // namespace qelvo::runtime
