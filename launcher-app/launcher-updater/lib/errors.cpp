/*
 * Turns failures into the text the updater displays. The small builders make an I/O error either
 * from an errno value or from a ready message with code 0. An updater error picks its sentence by
 * kind and fills in the carried value or the I/O text; the result is then converted to valid UTF-8
 * as the last step.
 */
#include "launcher-updater/lib/errors.hpp"

#include <cerrno>

#include "platform/base/utf8.hpp"
#include "platform/os/error.hpp"

namespace qelvo::updater {

// Errors built from a message or a bare kind have code 0 and so do not match, whatever their text
// says.
bool IoError::is_sharing_conflict() const {
  return os_code == EACCES || os_code == EPERM || os_code == EWOULDBLOCK || os_code == EAGAIN;
}

IoError os_error(int code) { return IoError{code, platform::OsError::of(code).text()}; }

IoError io_message(std::string message) { return IoError{0, std::move(message)}; }

IoError io_not_found() { return IoError{0, "entity not found"}; }

// A name or argument in another encoding shows each maximal ill-formed subpart as one U+FFFD:
// "\xff\xfe" gives two, a sequence cut short ("\xe2\x82") one.
std::string UpdaterError::text() const {
  // The conversion runs over the finished sentence, so ill-formed bytes are replaced whether they
  // came from the carried value or from the I/O text.
  return utf8::to_valid(raw_text(), utf8::Substitute::EachSubpart);
}

std::string UpdaterError::raw_text() const {
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // without a sentence.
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
    // The one kind that shows both carried parts: value "lib/a" with the bare kind gives "cannot
    // replace lib/a: entity not found".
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
  // Reached only if the kind holds a value outside the enumerators.
  return {};
}

}  // namespace qelvo::updater
