// What the launcher-update commands need of the runtime: the fixed paths and keys (a
// `LauncherUpdateContext` the runtime fills once at start-up) and the runtime's side of the record
// and the events (a `LauncherUpdateSink`). The runtime takes the operation locks; these steps take
// the record only through the sink, for a copy or a store, never across network or file work.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/selfupdate/trust_key.hpp"
#include "launcher-core/selfupdate/update_state.hpp"

namespace qelvo::selfupdate {

// Names in the data folder.
inline constexpr std::string_view kUpdateWorkDirName = "launcher-update-v1";
inline constexpr std::string_view kUpdatePinName = "launcher-update-v1-pin.json";
inline constexpr std::string_view kErrorReportName = "last-error.txt";
// The installed updater beside the launcher.
inline constexpr std::string_view kUpdaterProgramName = "qelvo-launcher-updater.exe";

std::string update_work_dir(const std::string& data_dir);
std::string update_pin_path(const std::string& data_dir);
std::string updater_error_file(const std::string& data_dir);

struct LauncherUpdateContext {
  const api::ApiClient* api = nullptr;
  // Absent in a build without an update key.
  const LauncherUpdateTrustKey* trust_key = nullptr;
  std::string current_version;  // the running launcher's version
  std::string data_dir;
  // The folder of the running launcher (as resolved, not canonical) and its executable.
  std::string install_dir;
  std::string launcher_executable;
  // The installed updater program found beside the launcher at start-up; absent when none was.
  std::optional<std::string> updater_executable;
  // The launcher's own process id, passed to the updater to wait for.
  std::uint32_t process_id = 0;
};

class LauncherUpdateSink {
 public:
  virtual ~LauncherUpdateSink() = default;
  // Runs `change` on the launcher-update record under its mutex.
  virtual void update_record(const std::function<void(LauncherUpdateRecord&)>& change) = 0;
  // "launcher-update-changed" with the state; a failed emit is the sink's to ignore.
  virtual void emit_changed(const LauncherUpdateState& state) = 0;
  // "launcher-update-progress"; a failed emit is the sink's to ignore.
  virtual void emit_progress(const DownloadProgress& progress) = 0;
};

// Stores `state` in the record (the pending release stays as it is), then emits it.
void store_and_emit(LauncherUpdateSink& sink, const LauncherUpdateState& state);

// A copy of the record's current state.
LauncherUpdateState current_launcher_update_state(LauncherUpdateSink& sink);

}  // namespace qelvo::selfupdate
