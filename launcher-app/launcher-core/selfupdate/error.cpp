#include "launcher-core/selfupdate/error.hpp"

namespace qelvo::selfupdate {

LauncherUpdateError LauncherUpdateError::minisign(std::string detail) {
  LauncherUpdateError e(Kind::Minisign);
  e.detail_ = std::move(detail);
  return e;
}

LauncherUpdateError LauncherUpdateError::rollback(std::uint64_t accepted, std::uint64_t offered) {
  LauncherUpdateError e(Kind::Rollback);
  e.accepted_ = accepted;
  e.offered_ = offered;
  return e;
}

LauncherUpdateError LauncherUpdateError::conflicting_bytes(std::uint64_t sequence) {
  LauncherUpdateError e(Kind::ConflictingBytes);
  e.accepted_ = sequence;
  return e;
}

LauncherUpdateError LauncherUpdateError::json(std::string reader_text) {
  LauncherUpdateError e(Kind::Json);
  e.detail_ = std::move(reader_text);
  return e;
}

LauncherUpdateError LauncherUpdateError::content(std::string text) {
  LauncherUpdateError e(Kind::Content);
  e.detail_ = std::move(text);
  return e;
}

LauncherUpdateError LauncherUpdateError::state_access(std::string detail) {
  LauncherUpdateError e(Kind::StateAccess);
  e.detail_ = std::move(detail);
  return e;
}

std::string LauncherUpdateError::text() const {
  switch (kind_) {
    case Kind::ManifestSize:
      return "the launcher update manifest size is invalid";
    case Kind::SignatureSize:
      return "the launcher update signature size is invalid";
    case Kind::SignatureEnvelope:
      return "the launcher update signature envelope is invalid";
    case Kind::Minisign:
      return "launcher update Minisign verification failed: " + detail_;
    case Kind::NotCanonical:
      return "the launcher update manifest is not canonical JSON";
    case Kind::Identity:
      return "the launcher update manifest identity is unsupported";
    case Kind::Sequence:
      return "the launcher update sequence must be positive";
    case Kind::Version:
      return "the launcher update version is invalid";
    case Kind::ArchiveName:
      return "the launcher update archive name is invalid";
    case Kind::ArchiveSize:
      return "the launcher update archive size must be positive";
    case Kind::PinState:
      return "the launcher update pin state is invalid";
    case Kind::TrustKey:
      return "the launcher update trust key does not match the saved state";
    case Kind::Rollback:
      return "launcher update rollback rejected: accepted " + std::to_string(accepted_) +
             ", offered " + std::to_string(offered_);
    case Kind::ConflictingBytes:
      return "launcher update sequence " + std::to_string(accepted_) +
             " has conflicting signed bytes";
    case Kind::Json:
    case Kind::Content:
      return detail_;
    case Kind::StateAccess:
      return "launcher update state access failed: " + detail_;
  }
  return {};
}

}  // namespace qelvo::selfupdate
