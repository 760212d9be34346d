// The launcher's own update as the interface shows it: `LauncherUpdateState`, tagged by kind, the
// states each step moves to, its compact JSON form (the result of the three launcher-update
// commands and the payload of "launcher-update-changed"), the download progress payload, the first
// state of a run, and the launcher-update record that holds the state with the pending release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/selfupdate/manifest.hpp"

namespace qelvo::selfupdate {

inline constexpr std::string_view kNoUpdateKeyMessage =
    "This development build has no launcher update public key.";

// In the fixed order of the kinds.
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

// The members a kind does not carry stay empty or zero.
struct LauncherUpdateState {
  LauncherUpdateKind kind = LauncherUpdateKind::Idle;
  std::string current_version;     // every kind: the running launcher's version
  std::string version;             // available, downloading, restarting: the pending release's
  std::string message;             // disabled, recovered, failed
  std::uint64_t size = 0;          // available: the archive size
  std::uint64_t downloaded = 0;    // downloading
  std::uint64_t total = 0;         // downloading: the archive size
  bool can_retry_install = false;  // failed
  bool show_banner = false;        // failed

  static LauncherUpdateState disabled(std::string current_version);
  static LauncherUpdateState recovered(std::string current_version, std::string message);
  static LauncherUpdateState idle(std::string current_version);
  static LauncherUpdateState checking(std::string current_version);
  static LauncherUpdateState current(std::string current_version);
  static LauncherUpdateState available(std::string current_version,
                                       const LauncherUpdateRelease& release);
  static LauncherUpdateState downloading(std::string current_version,
                                         const LauncherUpdateRelease& release,
                                         std::uint64_t downloaded);
  static LauncherUpdateState restarting(std::string current_version,
                                        const LauncherUpdateRelease& release);
  // A failed check: neither flag.
  static LauncherUpdateState check_failed(std::string current_version, std::string message);
  // A failed install: both flags, so the banner offers the install again.
  static LauncherUpdateState install_failed(std::string current_version, std::string message);
  // The updater's error report at start-up: the banner shows it, with "Check again".
  static LauncherUpdateState update_failed(std::string current_version, std::string report);

  bool operator==(const LauncherUpdateState&) const = default;
};

// One compact object: "kind" first, then the kind's own members in their fixed order.
std::string launcher_update_state_json(const LauncherUpdateState& state);

// The first state of a run: the updater's error report wins over a recovery notice; without an
// update key the state is disabled; otherwise idle.
LauncherUpdateState initial_launcher_update_state(std::string current_version,
                                                  const std::optional<std::string>& error_report,
                                                  const std::optional<std::string>& recovery_notice,
                                                  bool has_update_key);

// Payload of "launcher-update-progress".
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool operator==(const DownloadProgress&) const = default;
};
// {"downloaded":N,"total":N}
std::string download_progress_json(const DownloadProgress& progress);

// What the runtime keeps behind the launcher-update record's mutex: the state and the release the
// last check accepted (present exactly when that check ended available; an install only copies it).
struct LauncherUpdateRecord {
  LauncherUpdateState state;
  std::optional<LauncherUpdateRelease> pending;
};

}  // namespace qelvo::selfupdate
