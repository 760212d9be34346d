// The error of the launch side: the client folder and executable checks, the lock files, the
// running-client check, the client configuration file, the game start and the hand-off. Every
// variant has a fixed display text; variants that carry another error show that error's text
// without a prefix.
#pragma once

#include <string>

#include "launcher-core/locks/lock_files.hpp"
#include "platform/os/error.hpp"

namespace qelvo::launch {

// Why the values handed to the game, or the game start itself, were refused.
struct TicketHandoffError {
  enum class Kind {
    InvalidUsername,    // "username is invalid"
    InvalidTicket,      // "play ticket must be 64 lowercase hexadecimal characters"
    InvalidLoginHost,   // "Login host is invalid"
    InvalidLocale,      // "locale is invalid"
    ExecutableMissing,  // "Velmoran executable is missing"
    Io,                 // "Windows ticket handoff failed: <system error text>"
  };
  Kind kind = Kind::Io;
  platform::OsError io;  // for Io

  static TicketHandoffError of(Kind kind) { return {kind, {}}; }
  static TicketHandoffError io_error(platform::OsError e) { return {Kind::Io, std::move(e)}; }
  std::string text() const;
};

// Why system.cfg could not be brought up to date.
struct SystemCfgError {
  enum class Kind {
    UnsafePath,     // "system.cfg path is redirected or unsafe"
    InvalidLocale,  // "locale is invalid"
    Io,             // "could not update system.cfg: <system error text>"
  };
  Kind kind = Kind::Io;
  platform::OsError io;  // for Io

  static SystemCfgError of(Kind kind) { return {kind, {}}; }
  static SystemCfgError io_error(platform::OsError e) { return {Kind::Io, std::move(e)}; }
  std::string text() const;
};

class LaunchError {
 public:
  // In declaration order.
  enum class Kind {
    ClientNotSelected,    // "choose the Velmoran client directory first"
    NotSupportedClient,   // "the selected directory is not an r208022 Velmoran client"
    ExecutableNotPinned,  // "the selected Velmoran executable is not r208022 (SHA-256 <digest>);
                          //  choose the pinned r208022 client"
    ClientDirectoryMismatch,  // "the selected client directory does not match the verified client"
    ExecutableChanged,       // "the selected Velmoran executable changed after verification: <why>"
    Assessment,              // the assessment error's text unchanged
    LaunchInProgress,        // "another launch is already in progress"
    LauncherAlreadyRunning,  // "Velmoran Corvane Launcher is already running"
    RuntimeDirectoryUnsafe,  // "launcher runtime directory is redirected or unsafe"
    InvalidConfiguration,    // "launcher configuration is invalid: <settings or catalog text>"
    BackgroundTask,          // "a background task failed: <description>"
    DocumentsUnavailable,    // "the Documents directory is unavailable"
    Handoff,                 // the TicketHandoffError text
    SystemCfg,               // the SystemCfgError text
    RunningClient,           // the running-client text
    FileAccess,              // "could not access launcher/client files: <system error text>"
    GameSignalled,           // "the game was ended by signal <number> (<name>)"; without a
                             //  name for the number: "the game was ended by signal <number>"
  };

  // The `why` of ExecutableChanged when the file changed while it was hashed, and when the path
  // no longer names the held file.
  static constexpr char kChangedWhileVerified[] = "the executable changed while it was verified";
  static constexpr char kPathNoLongerNamesFile[] =
      "the executable path no longer names the verified file";

  static LaunchError client_not_selected() { return LaunchError(Kind::ClientNotSelected); }
  static LaunchError not_supported_client() { return LaunchError(Kind::NotSupportedClient); }
  // `sha256`: the computed digest, 64 lower-case hexadecimal digits.
  static LaunchError executable_not_pinned(std::string sha256) {
    return LaunchError(Kind::ExecutableNotPinned, std::move(sha256));
  }
  static LaunchError client_directory_mismatch() {
    return LaunchError(Kind::ClientDirectoryMismatch);
  }
  static LaunchError executable_changed(std::string why) {
    return LaunchError(Kind::ExecutableChanged, std::move(why));
  }
  // `text`: the display text of the client assessment error, shown unchanged.
  static LaunchError assessment(std::string text) {
    return LaunchError(Kind::Assessment, std::move(text));
  }
  static LaunchError launch_in_progress() { return LaunchError(Kind::LaunchInProgress); }
  static LaunchError launcher_already_running() {
    return LaunchError(Kind::LauncherAlreadyRunning);
  }
  static LaunchError runtime_directory_unsafe() {
    return LaunchError(Kind::RuntimeDirectoryUnsafe);
  }
  static LaunchError invalid_configuration(std::string detail) {
    return LaunchError(Kind::InvalidConfiguration, std::move(detail));
  }
  static LaunchError background_task(std::string description) {
    return LaunchError(Kind::BackgroundTask, std::move(description));
  }
  static LaunchError documents_unavailable() { return LaunchError(Kind::DocumentsUnavailable); }
  static LaunchError handoff(TicketHandoffError e) {
    LaunchError out(Kind::Handoff);
    out.handoff_ = std::move(e);
    return out;
  }
  static LaunchError system_cfg(SystemCfgError e) {
    LaunchError out(Kind::SystemCfg);
    out.system_cfg_ = std::move(e);
    return out;
  }
  static LaunchError running_client(locks::RunningClientError e) {
    LaunchError out(Kind::RunningClient);
    out.running_ = std::move(e);
    return out;
  }
  static LaunchError file_access(platform::OsError e) {
    LaunchError out(Kind::FileAccess);
    out.io_ = std::move(e);
    return out;
  }
  // The end of a game whose process a signal ended (SIGKILL, say), where the exit code the game's
  // system gives would not tell it.
  static LaunchError game_signalled(int signal) {
    LaunchError out(Kind::GameSignalled);
    out.signal_ = signal;
    return out;
  }
  // The launch error of a lock file acquisition (launch.lock or instance.lock).
  static LaunchError from_lock_error(const locks::LockError& e);

  Kind kind() const { return kind_; }
  // The carried text (digest, why, assessment text, configuration detail, task description).
  const std::string& value() const { return value_; }
  const TicketHandoffError& handoff_error() const { return handoff_; }
  const SystemCfgError& system_cfg_error() const { return system_cfg_; }
  const locks::RunningClientError& running_client_error() const { return running_; }
  const platform::OsError& io() const { return io_; }
  int signal() const { return signal_; }

  // The display text; always valid UTF-8.
  std::string text() const;

 private:
  explicit LaunchError(Kind kind, std::string value = {}) : kind_(kind), value_(std::move(value)) {}
  std::string raw_text() const;

  Kind kind_;
  std::string value_;
  TicketHandoffError handoff_;
  SystemCfgError system_cfg_;
  locks::RunningClientError running_;
  platform::OsError io_;
  int signal_ = 0;
};

inline std::string format_launch_error(const LaunchError& e) { return e.text(); }

}  // namespace qelvo::launch
