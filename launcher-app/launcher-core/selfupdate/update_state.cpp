#include "launcher-core/selfupdate/update_state.hpp"

#include "platform/base/json.hpp"

namespace qelvo::selfupdate {
namespace {

using Kind = LauncherUpdateKind;

LauncherUpdateState state_of(Kind kind, std::string current_version) {
  LauncherUpdateState s;
  s.kind = kind;
  s.current_version = std::move(current_version);
  return s;
}

LauncherUpdateState failed(std::string current_version, std::string message, bool retry,
                           bool banner) {
  LauncherUpdateState s = state_of(Kind::Failed, std::move(current_version));
  s.message = std::move(message);
  s.can_retry_install = retry;
  s.show_banner = banner;
  return s;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Disabled:
      return "disabled";
    case Kind::Recovered:
      return "recovered";
    case Kind::Idle:
      return "idle";
    case Kind::Checking:
      return "checking";
    case Kind::Current:
      return "current";
    case Kind::Available:
      return "available";
    case Kind::Downloading:
      return "downloading";
    case Kind::Restarting:
      return "restarting";
    case Kind::Failed:
      return "failed";
  }
  return "idle";
}

}  // namespace

LauncherUpdateState LauncherUpdateState::disabled(std::string current_version) {
  LauncherUpdateState s = state_of(Kind::Disabled, std::move(current_version));
  s.message = std::string(kNoUpdateKeyMessage);
  return s;
}

LauncherUpdateState LauncherUpdateState::recovered(std::string current_version,
                                                   std::string message) {
  LauncherUpdateState s = state_of(Kind::Recovered, std::move(current_version));
  s.message = std::move(message);
  return s;
}

LauncherUpdateState LauncherUpdateState::idle(std::string current_version) {
  return state_of(Kind::Idle, std::move(current_version));
}

LauncherUpdateState LauncherUpdateState::checking(std::string current_version) {
  return state_of(Kind::Checking, std::move(current_version));
}

LauncherUpdateState LauncherUpdateState::current(std::string current_version) {
  return state_of(Kind::Current, std::move(current_version));
}

LauncherUpdateState LauncherUpdateState::available(std::string current_version,
                                                   const LauncherUpdateRelease& release) {
  LauncherUpdateState s = state_of(Kind::Available, std::move(current_version));
  s.version = release.version;
  s.size = release.size;
  return s;
}

LauncherUpdateState LauncherUpdateState::downloading(std::string current_version,
                                                     const LauncherUpdateRelease& release,
                                                     std::uint64_t downloaded) {
  LauncherUpdateState s = state_of(Kind::Downloading, std::move(current_version));
  s.version = release.version;
  s.downloaded = downloaded;
  s.total = release.size;
  return s;
}

LauncherUpdateState LauncherUpdateState::restarting(std::string current_version,
                                                    const LauncherUpdateRelease& release) {
  LauncherUpdateState s = state_of(Kind::Restarting, std::move(current_version));
  s.version = release.version;
  return s;
}

LauncherUpdateState LauncherUpdateState::check_failed(std::string current_version,
                                                      std::string message) {
  return failed(std::move(current_version), std::move(message), false, false);
}

LauncherUpdateState LauncherUpdateState::install_failed(std::string current_version,
                                                        std::string message) {
  return failed(std::move(current_version), std::move(message), true, true);
}

LauncherUpdateState LauncherUpdateState::update_failed(std::string current_version,
                                                       std::string report) {
  return failed(std::move(current_version), std::move(report), false, true);
}

std::string launcher_update_state_json(const LauncherUpdateState& s) {
  json::Value v = json::Value::object();
  v.set("kind", json::Value::string(kind_name(s.kind)));
  v.set("currentVersion", json::Value::string(s.current_version));
  switch (s.kind) {
    case Kind::Disabled:
    case Kind::Recovered:
      v.set("message", json::Value::string(s.message));
      break;
    case Kind::Idle:
    case Kind::Checking:
    case Kind::Current:
      break;
    case Kind::Available:
      v.set("version", json::Value::string(s.version));
      v.set("size", json::Value::number(s.size));
      break;
    case Kind::Downloading:
      v.set("version", json::Value::string(s.version));
      v.set("downloaded", json::Value::number(s.downloaded));
      v.set("total", json::Value::number(s.total));
      break;
    case Kind::Restarting:
      v.set("version", json::Value::string(s.version));
      break;
    case Kind::Failed:
      v.set("message", json::Value::string(s.message));
      v.set("canRetryInstall", json::Value::boolean(s.can_retry_install));
      v.set("showBanner", json::Value::boolean(s.show_banner));
      break;
  }
  return json::write_compact(v);
}

LauncherUpdateState initial_launcher_update_state(std::string current_version,
                                                  const std::optional<std::string>& error_report,
                                                  const std::optional<std::string>& recovery_notice,
                                                  bool has_update_key) {
  if (error_report)
    return LauncherUpdateState::update_failed(std::move(current_version), *error_report);
  if (recovery_notice) {
    return LauncherUpdateState::recovered(std::move(current_version), *recovery_notice);
  }
  if (!has_update_key) return LauncherUpdateState::disabled(std::move(current_version));
  return LauncherUpdateState::idle(std::move(current_version));
}

std::string download_progress_json(const DownloadProgress& progress) {
  json::Value v = json::Value::object();
  v.set("downloaded", json::Value::number(progress.downloaded));
  v.set("total", json::Value::number(progress.total));
  return json::write_compact(v);
}

}  // namespace qelvo::selfupdate
