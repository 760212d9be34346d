// LauncherRuntime: the launcher's one application-wide record, built once at start-up and handed to
// every command. Its fixed part (every path the launcher works with, the service client, the
// verification keys, the build values) is const once built; its guarded part (the state record with
// the settings, the launcher-update record, the operation locks, the settings writer) is reached
// only under the locks, in the order written below. It also holds the lock files start-up took.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/runtime/record/client_operation_lock.hpp"
#include "desktop/runtime/record/exit_request.hpp"
#include "desktop/runtime/record/game_watch_threads.hpp"
#include "desktop/runtime/state/config.hpp"
#include "desktop/runtime/state/events.hpp"
#include "desktop/runtime/state/guarded.hpp"
#include "desktop/runtime/state/state.hpp"
#include "launcher-core/api/api_client.hpp"
#include "launcher-core/content_v2/trust_key.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "launcher-core/selfupdate/context.hpp"
#include "launcher-core/selfupdate/trust_key.hpp"
#include "launcher-core/selfupdate/update_state.hpp"
#include "launcher-core/session/credential_entry.hpp"
#include "launcher-core/update/runtime_host.hpp"
#include "launcher-core/url/url.hpp"
#include "launcher-updater/lib/replacement.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::runtime {

// The paths handed to the game launch.
struct LaunchPaths {
  std::string data_dir;
  std::string runtime_dir;
  std::optional<std::string> ticket_bootstrap;
  std::optional<std::string> splash_helper;
};

// Everything behind the state mutex.
struct ProtectedState {
  RuntimeState runtime_state;
  // The client whose install was verified but whose install marker could not be removed.
  std::optional<update::PendingRecovery> pending_recovery;
  std::uint64_t selection_generation = 0;
  LauncherConfig config;
  // The signed-in session's access token; wiped when replaced or dropped.
  std::optional<SecretString> session_secret;
};

// The install directory's update lock, held from the start-up recovery until the runtime is
// dropped, with the recovery's notice text.
struct StartupUpdateLock {
  std::optional<std::string> notice;
  updater::UpdateLock lock;
};

// What start-up fixes once: the paths, the clients, the keys and the build values. The runtime
// holds it const, so any thread reads it without a lock.
struct RuntimeFixed {
  // The data folder and the files in it.
  std::string data_dir;
  std::string settings_path;
  std::string content_pin_path;
  std::string update_pin_path;
  std::string updater_error_report_path;
  std::string blob_cache_dir;
  std::string verification_receipt_path;
  // The running launcher, its folder and the helper programs found beside it.
  std::string launcher_executable;
  std::string install_dir;
  std::optional<std::string> updater_executable;
  LaunchPaths launch_paths;
  // The service client and the retained session's entry in the operating system's credential
  // store (the store orders its own calls).
  std::shared_ptr<const api::ApiClient> api_client;
  std::shared_ptr<session::CredentialEntry> credential_store;
  // The verification keys.
  content_v2::ContentTrustKey content_trust_key;
  std::optional<selfupdate::LauncherUpdateTrustKey> update_public_key;
  // Build values: the supported-client download, the service's web site ("https://" + host), the
  // compiled baseline catalog text, and the title bar setting the window starts with.
  std::optional<url::Url> supported_client_download;
  std::string site_base_url;
  std::string baseline_catalog;
  bool startup_window_decorations = true;
};

// The locks start-up takes for the runtime's whole life; released when the runtime is dropped.
struct StartupHolds {
  locks::LockFileGuard instance_lock;
  std::optional<StartupUpdateLock> startup_update_lock;
};

class LauncherRuntime {
 public:
  explicit LauncherRuntime(RuntimeFixed fixed, StartupHolds holds = {});
  LauncherRuntime(const LauncherRuntime&) = delete;
  LauncherRuntime& operator=(const LauncherRuntime&) = delete;
  ~LauncherRuntime();

  // The fixed part.
  const RuntimeFixed fixed;
  // The launcher-update commands' paths, key and client, made from the fixed part.
  const selfupdate::LauncherUpdateContext launcher_update_context;

  // The guarded part. Lock order (a lock may be taken only while holding locks above it; never the
  // reverse):
  //   1. client_operation_lock  - one client operation; the launcher-update install only tries it
  //                               (never waits), then waits for the launcher-update lock
  //   2. launcher_update_lock   - one launcher-update check or install (waited for); nothing that
  //                               holds it waits for the client-operation lock
  //   3. settings_writer        - one read-modify-save of the settings file at a time
  //   4. state (state mutex)    - held only to read or commit: never across file I/O, hashing,
  //                               a keyring call or a network request
  //   5. launcher_update        - the launcher-update record (never held with the state mutex)
  //   6. the event emitter's ordering lock, then its sink lock (ManagedProgress's lock before
  //      both)
  // Work that needs files, keys or the network is computed outside the state mutex and
  // committed under it, checking selection_generation when it depended on the selected client.
  OperationLock launcher_update_lock;
  OperationLock client_operation_lock;
  std::mutex settings_writer;
  Guarded<ProtectedState> state;
  Guarded<selfupdate::LauncherUpdateRecord> launcher_update;
  // Where events go (the window, or the driver's output); the emitter orders its own calls.
  EventEmitter events;
  // Where a command's request to end the process goes (the window, or the driver).
  ExitRequest exit_request;
  // Raised once when the launcher closes, so that a client update still preparing its files stops
  // at its next chunk instead of being cut off (self-synchronised; never lowered).
  install::CancelMark client_update_cancel;
  // The watches of started games. The destructor joins them before anything else ends; the
  // window program closes them first and ends its process instead while a game still runs.
  GameWatchThreads game_watches;

  // A snapshot copied under the state mutex.
  LauncherStateSnapshot snapshot();
  // Wipes and drops the held session secret under the state mutex; every path that ends the
  // process calls it (the destructor, the fast exit, a panic after start-up).
  void wipe_session_secret();

 private:
  StartupHolds holds_;
};

}  // namespace qelvo::runtime
