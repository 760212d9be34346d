// The one error type of the launcher's self-update check: the signed update manifest, its canonical
// form, the version rules, the update pin and the update trust key. Every variant has a fixed text;
// callers put the text into the failed update state or into a start-up failure.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.hpp"

namespace qelvo::selfupdate {

// Variants in their fixed order.
enum class LauncherUpdateErrorKind : std::uint8_t {
  ManifestSize,
  SignatureSize,
  SignatureEnvelope,
  Minisign,
  NotCanonical,
  Identity,
  Sequence,
  Version,
  ArchiveName,
  ArchiveSize,
  PinState,
  TrustKey,
  Rollback,
  ConflictingBytes,
  Json,
  Content,
  StateAccess,
};

class LauncherUpdateError {
 public:
  using Kind = LauncherUpdateErrorKind;

  // A variant without a value.
  static LauncherUpdateError of(Kind kind) { return LauncherUpdateError(kind); }
  // `detail` is the Minisign verifier's description.
  static LauncherUpdateError minisign(std::string detail);
  static LauncherUpdateError rollback(std::uint64_t accepted, std::uint64_t offered);
  static LauncherUpdateError conflicting_bytes(std::uint64_t sequence);
  // `reader_text` is the JSON reader's error text (description, then the position when known).
  static LauncherUpdateError json(std::string reader_text);
  // `text` is the wrapped content-verification error's text.
  static LauncherUpdateError content(std::string text);
  // `detail` is the safe-file layer's error text.
  static LauncherUpdateError state_access(std::string detail);

  Kind kind() const { return kind_; }
  std::uint64_t accepted() const { return accepted_; }
  std::uint64_t offered() const { return offered_; }
  const std::string& detail() const { return detail_; }

  // The display text.
  std::string text() const;
  bool operator==(const LauncherUpdateError&) const = default;

 private:
  explicit LauncherUpdateError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t accepted_ = 0;  // Rollback: the pin's sequence; ConflictingBytes: the sequence
  std::uint64_t offered_ = 0;   // Rollback
  std::string detail_;          // Minisign, Json, Content, StateAccess
};

inline std::string format_launcher_update_error(const LauncherUpdateError& error) {
  return error.text();
}

template <typename T>
using UpdateResult = Result<T, LauncherUpdateError>;
using UpdateStatus = Status<LauncherUpdateError>;

inline Err<LauncherUpdateError> update_error(LauncherUpdateErrorKind kind) {
  return err(LauncherUpdateError::of(kind));
}

}  // namespace qelvo::selfupdate
