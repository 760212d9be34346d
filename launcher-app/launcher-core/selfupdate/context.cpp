#include "launcher-core/selfupdate/context.hpp"

#include "launcher-core/files/safe_paths.hpp"

namespace qelvo::selfupdate {

std::string update_work_dir(const std::string& data_dir) {
  return files::join_path(data_dir, std::string(kUpdateWorkDirName));
}

std::string update_pin_path(const std::string& data_dir) {
  return files::join_path(data_dir, std::string(kUpdatePinName));
}

std::string updater_error_file(const std::string& data_dir) {
  return files::join_path(update_work_dir(data_dir), std::string(kErrorReportName));
}

void store_and_emit(LauncherUpdateSink& sink, const LauncherUpdateState& state) {
  sink.update_record([&](LauncherUpdateRecord& record) { record.state = state; });
  sink.emit_changed(state);
}

LauncherUpdateState current_launcher_update_state(LauncherUpdateSink& sink) {
  LauncherUpdateState copy;
  sink.update_record([&](LauncherUpdateRecord& record) { copy = record.state; });
  return copy;
}

}  // namespace qelvo::selfupdate
