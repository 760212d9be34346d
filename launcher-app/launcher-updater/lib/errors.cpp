#include "launcher-updater/lib/errors.hpp"

#include <cerrno>
#include <cstring>

namespace qelvo::updater {

bool IoError::is_sharing_conflict() const {
  return os_code == EACCES || os_code == EPERM || os_code == EWOULDBLOCK || os_code == EAGAIN;
}

IoError os_error(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text (possibly not in buffer).
  const char* description = strerror_r(code, buffer, sizeof buffer);
  return IoError{code, std::string(description) + " (os error " + std::to_string(code) + ")"};
}

IoError io_message(std::string message) { return IoError{0, std::move(message)}; }

IoError io_not_found() { return IoError{0, "entity not found"}; }

namespace {

// Text as valid UTF-8: each byte sequence that is not UTF-8 (a name or argument in another
// encoding) is shown as U+FFFD.
std::string valid_utf8(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = bytes[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t good = len == 0 ? 0 : 1;
    for (std::size_t k = 1; k < len && i + k < n; ++k) {
      const unsigned char b = bytes[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace

std::string UpdaterError::text() const { return valid_utf8(raw_text()); }

std::string UpdaterError::raw_text() const {
  switch (kind_) {
    case Kind::MissingValue:
      return "missing value for " + value_;
    case Kind::UnknownArgument:
      return "unknown argument: " + value_;
    case Kind::InvalidSha256:
      return "the SHA-256 value must contain 64 hexadecimal characters";
    case Kind::InvalidParentPid:
      return "the parent process ID must be a positive 32-bit integer";
    case Kind::ArchiveDigestMismatch:
      return "the archive SHA-256 does not match the signed manifest";
    case Kind::LauncherPath:
      return "the launcher path must name " + value_ + " in the install directory";
    case Kind::InvalidArchiveEntry:
      return "the archive has an invalid entry: " + value_;
    case Kind::MissingArchiveEntry:
      return "the archive does not contain " + value_;
    case Kind::DuplicateArchiveEntry:
      return "the archive contains " + value_ + " more than once";
    case Kind::ArchiveRead:
      return "cannot read the update archive: " + io_.text;
    case Kind::ArchiveZip:
      return "cannot read the ZIP update archive: " + value_;
    case Kind::InstallDirectory:
      return "cannot use the install directory: " + io_.text;
    case Kind::Backup:
      return "cannot make the launcher backup: " + io_.text;
    case Kind::WaitForLauncher:
      return "cannot wait for the launcher process: " + io_.text;
    case Kind::Replace:
      return "cannot replace " + value_ + ": " + io_.text;
    case Kind::RestoreBackup:
      return "cannot restore the launcher backup: " + io_.text;
    case Kind::Restart:
      return "cannot restart the launcher: " + io_.text;
    case Kind::ErrorFile:
      return "cannot write the launcher update error: " + io_.text;
    case Kind::RecoveryState:
      return "launcher update recovery state is invalid: " + value_;
    case Kind::RecoveryRequired:
      return "launcher update recovery is required before another update can start";
    case Kind::StateAccess:
      return "launcher update state access failed: " + io_.text;
    case Kind::FileChanged:
      return "launcher update file changed: " + value_;
  }
  return {};
}

}  // namespace qelvo::updater
