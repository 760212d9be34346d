// The one error type of `install_launcher_update`: its two refusals (nothing changes) and the
// failures of the download and hand-off (the state becomes failed with the error's text).
#pragma once

#include <cstdint>
#include <string>

#include "launcher-core/api/api_error.hpp"
#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::selfupdate {

class LauncherInstallError {
 public:
  enum class Kind : std::uint8_t {
    Busy,                // refusal: client work or the game is active
    NotReady,            // refusal: no pending release
    UpdaterMissing,      // the installed updater program is not there
    Api,                 // an ApiError (archive name, endpoint)
    Transport,           // the HTTP client's description of a failed request or body
    Status,              // a status other than 200
    Encoding,            // a content encoding other than identity
    NoLength,            // no usable Content-Length
    LengthMismatch,      // Content-Length differs from the manifest's size
    TooLarge,            // more bytes than the manifest's size
    EndedEarly,          // fewer bytes than the manifest's size when the body ended
    DigestMismatch,      // SHA-256 differs from the manifest's text
    System,              // an operating-system failure: its own description is the whole text
    UpdaterCopyChanged,  // the per-run updater copy does not match what was copied
    BackgroundTask,      // a blocking job of the download failed to run, or the download threw
  };

  static LauncherInstallError of(Kind kind) { return LauncherInstallError(kind); }
  static LauncherInstallError api(const api::ApiError& error);
  static LauncherInstallError transport(std::string description);
  static LauncherInstallError status(std::uint16_t code);
  static LauncherInstallError system(std::string description);
  static LauncherInstallError system(const platform::OsError& error) {
    return system(error.text());
  }

  Kind kind() const { return kind_; }
  bool is_refusal() const { return kind_ == Kind::Busy || kind_ == Kind::NotReady; }
  std::string text() const;
  bool operator==(const LauncherInstallError&) const = default;

 private:
  explicit LauncherInstallError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  std::string detail_;  // Api: the error's text; Transport, System: the description
};

}  // namespace qelvo::selfupdate
