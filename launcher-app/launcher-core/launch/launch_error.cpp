#include "launcher-core/launch/launch_error.hpp"

#include <string.h>

#include "platform/base/utf8.hpp"

namespace qelvo::launch {

std::string TicketHandoffError::text() const {
  switch (kind) {
    case Kind::InvalidUsername:
      return "username is invalid";
    case Kind::InvalidTicket:
      return "play ticket must be 64 lowercase hexadecimal characters";
    case Kind::InvalidLoginHost:
      return "Login host is invalid";
    case Kind::InvalidLocale:
      return "locale is invalid";
    case Kind::ExecutableMissing:
      return "Velmoran executable is missing";
    case Kind::Io:
      return "Windows ticket handoff failed: " + io.text();
  }
  return {};
}

std::string SystemCfgError::text() const {
  switch (kind) {
    case Kind::UnsafePath:
      return "system.cfg path is redirected or unsafe";
    case Kind::InvalidLocale:
      return "locale is invalid";
    case Kind::Io:
      return "could not update system.cfg: " + io.text();
  }
  return {};
}

LaunchError LaunchError::from_lock_error(const locks::LockError& e) {
  switch (e.kind) {
    case locks::LockError::Kind::FileAccess:
      return file_access(e.error);
    case locks::LockError::Kind::RedirectedOrUnsafe:
      return runtime_directory_unsafe();
    case locks::LockError::Kind::LaunchInProgress:
      return launch_in_progress();
    case locks::LockError::Kind::AlreadyRunning:
      return launcher_already_running();
    case locks::LockError::Kind::RunningClient:
      return running_client(e.running);
  }
  return file_access(e.error);
}

std::string LaunchError::text() const {
  return utf8::to_valid(raw_text(), utf8::Substitute::EachSubpart);
}

std::string LaunchError::raw_text() const {
  switch (kind_) {
    case Kind::ClientNotSelected:
      return "choose the Velmoran client directory first";
    case Kind::NotSupportedClient:
      return "the selected directory is not an r208022 Velmoran client";
    case Kind::ExecutableNotPinned:
      return "the selected Velmoran executable is not r208022 (SHA-256 " + value_ +
             "); choose the pinned r208022 client";
    case Kind::ClientDirectoryMismatch:
      return "the selected client directory does not match the verified client";
    case Kind::ExecutableChanged:
      return "the selected Velmoran executable changed after verification: " + value_;
    case Kind::Assessment:
      return value_;
    case Kind::LaunchInProgress:
      return "another launch is already in progress";
    case Kind::LauncherAlreadyRunning:
      return "Velmoran Corvane Launcher is already running";
    case Kind::RuntimeDirectoryUnsafe:
      return "launcher runtime directory is redirected or unsafe";
    case Kind::InvalidConfiguration:
      return "launcher configuration is invalid: " + value_;
    case Kind::BackgroundTask:
      return "a background task failed: " + value_;
    case Kind::DocumentsUnavailable:
      return "the Documents directory is unavailable";
    case Kind::Handoff:
      return handoff_.text();
    case Kind::SystemCfg:
      return system_cfg_.text();
    case Kind::RunningClient:
      return running_.text();
    case Kind::FileAccess:
      return "could not access launcher/client files: " + io_.text();
    case Kind::GameSignalled: {
      std::string text = "the game was ended by signal " + std::to_string(signal_);
      if (const char* name = ::sigabbrev_np(signal_)) text += std::string(" (SIG") + name + ")";
      return text;
    }
  }
  return {};
}

}  // namespace qelvo::launch
