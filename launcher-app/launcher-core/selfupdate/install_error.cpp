#include "launcher-core/selfupdate/install_error.hpp"

namespace qelvo::selfupdate {

LauncherInstallError LauncherInstallError::api(const api::ApiError& error) {
  LauncherInstallError e(Kind::Api);
  e.detail_ = error.text();
  return e;
}

LauncherInstallError LauncherInstallError::transport(std::string description) {
  LauncherInstallError e(Kind::Transport);
  e.detail_ = std::move(description);
  return e;
}

LauncherInstallError LauncherInstallError::status(std::uint16_t code) {
  LauncherInstallError e(Kind::Status);
  e.status_ = code;
  return e;
}

LauncherInstallError LauncherInstallError::system(std::string description) {
  LauncherInstallError e(Kind::System);
  e.detail_ = std::move(description);
  return e;
}

std::string LauncherInstallError::text() const {
  switch (kind_) {
    case Kind::Busy:
      return "The launcher cannot update while client work or the game is active.";
    case Kind::NotReady:
      return "No launcher update is ready to download.";
    case Kind::UpdaterMissing:
      return "The launcher updater helper is missing.";
    case Kind::Api:
    case Kind::Transport:
    case Kind::System:
      return detail_;
    case Kind::Status:
      return "The launcher update archive returned HTTP " + api::format_http_status(status_) + ".";
    case Kind::Encoding:
      return "The launcher update archive uses an unsupported encoding.";
    case Kind::NoLength:
      return "The launcher update archive has no valid length.";
    case Kind::LengthMismatch:
      return "The launcher update archive length does not match the manifest.";
    case Kind::TooLarge:
      return "The launcher update archive is too large.";
    case Kind::EndedEarly:
      return "The launcher update archive ended before its declared length.";
    case Kind::DigestMismatch:
      return "The launcher update archive SHA-256 does not match the manifest.";
    case Kind::UpdaterCopyChanged:
      return "The copied launcher updater does not match the installed updater.";
    case Kind::BackgroundTask:
      return "background task failed";
  }
  return {};
}

}  // namespace qelvo::selfupdate
