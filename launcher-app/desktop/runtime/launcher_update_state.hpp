// The launcher's own update state as the page shows it, tagged by "kind".
#pragma once

#include <cstdint>
#include <string>

namespace qelvo::runtime {

enum class LauncherUpdateKind {
  Disabled,
  Recovered,
  Idle,
  Checking,
  Current,
  Available,
  Downloading,
  Restarting,
  Failed,
};

struct LauncherUpdateState {
  LauncherUpdateKind kind = LauncherUpdateKind::Idle;
  std::string current_version;
  std::string version;             // available, downloading, restarting
  std::string message;             // disabled, recovered, failed
  std::uint64_t size = 0;          // available
  std::uint64_t downloaded = 0;    // downloading
  std::uint64_t total = 0;         // downloading
  bool can_retry_install = false;  // failed
  bool show_banner = false;        // failed

  bool operator==(const LauncherUpdateState&) const = default;
};

// Compact JSON: "kind" first, then the kind's own members in their fixed order.
std::string launcher_update_state_json(const LauncherUpdateState& state);

// The first state of a run: an updater error report wins over a recovery notice; without an update
// key the state is disabled; otherwise idle.
LauncherUpdateState initial_launcher_update_state(const std::string& current_version,
                                                  const std::string* error_report,
                                                  const std::string* recovery_notice,
                                                  bool has_update_key);

}  // namespace qelvo::runtime
