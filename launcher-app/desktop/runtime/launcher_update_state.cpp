#include "desktop/runtime/launcher_update_state.hpp"

#include "platform/base/json.hpp"

namespace qelvo::runtime {

std::string launcher_update_state_json(const LauncherUpdateState& s) {
  json::Value v = json::Value::object();
  auto kind = [&](const char* name) { v.set("kind", json::Value::string(name)); };
  auto current = [&] { v.set("currentVersion", json::Value::string(s.current_version)); };
  switch (s.kind) {
    case LauncherUpdateKind::Disabled:
    case LauncherUpdateKind::Recovered:
      kind(s.kind == LauncherUpdateKind::Disabled ? "disabled" : "recovered");
      current();
      v.set("message", json::Value::string(s.message));
      break;
    case LauncherUpdateKind::Idle:
      kind("idle");
      current();
      break;
    case LauncherUpdateKind::Checking:
      kind("checking");
      current();
      break;
    case LauncherUpdateKind::Current:
      kind("current");
      current();
      break;
    case LauncherUpdateKind::Available:
      kind("available");
      current();
      v.set("version", json::Value::string(s.version));
      v.set("size", json::Value::number(s.size));
      break;
    case LauncherUpdateKind::Downloading:
      kind("downloading");
      current();
      v.set("version", json::Value::string(s.version));
      v.set("downloaded", json::Value::number(s.downloaded));
      v.set("total", json::Value::number(s.total));
      break;
    case LauncherUpdateKind::Restarting:
      kind("restarting");
      current();
      v.set("version", json::Value::string(s.version));
      break;
    case LauncherUpdateKind::Failed:
      kind("failed");
      current();
      v.set("message", json::Value::string(s.message));
      v.set("canRetryInstall", json::Value::boolean(s.can_retry_install));
      v.set("showBanner", json::Value::boolean(s.show_banner));
      break;
  }
  return json::write_compact(v);
}

LauncherUpdateState initial_launcher_update_state(const std::string& current_version,
                                                  const std::string* error_report,
                                                  const std::string* recovery_notice,
                                                  bool has_update_key) {
  LauncherUpdateState s;
  s.current_version = current_version;
  if (error_report) {
    s.kind = LauncherUpdateKind::Failed;
    s.message = *error_report;
    s.can_retry_install = false;
    s.show_banner = true;
  } else if (recovery_notice) {
    s.kind = LauncherUpdateKind::Recovered;
    s.message = *recovery_notice;
  } else if (!has_update_key) {
    s.kind = LauncherUpdateKind::Disabled;
    s.message = "This development build has no launcher update public key.";
  } else {
    s.kind = LauncherUpdateKind::Idle;
  }
  return s;
}

}  // namespace qelvo::runtime
