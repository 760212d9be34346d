// The one error type of content verification: signed envelope, release manifest, compiled baseline,
// acceptance pin and signed-envelope cache. Every variant has a fixed display text.
#pragma once

#include <cstdint>
#include <string>

#include "launcher-core/content_v2/types.hpp"
#include "launcher-core/files/content_file_error.hpp"

namespace qelvo::content_v2 {

// Variants in their fixed order; the number is the variant's position.
enum class ContentV2ErrorKind : std::uint8_t {
  PublicKeyEnvelopeInvalid,
  SignatureEnvelopeInvalid,
  MinisignFailed,
  ManifestSizeOutOfRange,
  SignatureSizeOutOfRange,
  NotCanonical,
  ProtocolIdentityUnsupported,
  SequenceNotPositive,
  TimestampInvalid,
  ValidityWindowInvalid,
  NotYetValid,
  Expired,
  BaselineLoadFailed,
  BaselineMismatch,
  IdentifierInvalid,
  IdentitySizeNotPositive,
  Sha256Invalid,
  ArtifactCountOutOfRange,
  ArtifactIdsNotSorted,
  DuplicatePlatformTarget,
  ValidatorInvalid,
  RepresentationInvalid,
  FullRepresentationMismatch,
  SparseBaseMismatch,
  DirectUpdateInvalid,
  RepresentationTooLarge,
  DigestSizeConflict,
  TargetSetIncomplete,
  BaselineGamePakMissing,
  PinInvalid,
  TrustKeyMismatch,
  RollbackRejected,
  ConflictingSignedBytes,
  CapabilityMismatch,
  CachedEnvelopeMissing,
  ConflictingCachedFile,
  AcceptancePinRequired,
  RecoverySequenceNotAccepted,
  RecoveryPinConflict,
  CachedDigestMismatch,
  CachedSequenceMismatch,
  JsonInvalid,
  StorageFailed,
};

class ContentV2Error {
 public:
  explicit ContentV2Error(ContentV2ErrorKind kind) : kind_(kind) {}

  // Variants with a text payload: MinisignFailed, BaselineLoadFailed, ConflictingCachedFile (the
  // path's display form), JsonInvalid (the reader's error text), StorageFailed.
  static ContentV2Error with_text(ContentV2ErrorKind kind, std::string text);
  static ContentV2Error minisign(std::string message) {
    return with_text(ContentV2ErrorKind::MinisignFailed, std::move(message));
  }
  static ContentV2Error baseline_load(std::string message) {
    return with_text(ContentV2ErrorKind::BaselineLoadFailed, std::move(message));
  }
  static ContentV2Error json(std::string reader_error_text) {
    return with_text(ContentV2ErrorKind::JsonInvalid, std::move(reader_error_text));
  }
  static ContentV2Error storage(std::string text) {
    return with_text(ContentV2ErrorKind::StorageFailed, std::move(text));
  }
  static ContentV2Error conflicting_cached_file(std::string path) {
    return with_text(ContentV2ErrorKind::ConflictingCachedFile, std::move(path));
  }
  static ContentV2Error target_set_incomplete(ClientPlatform platform);
  static ContentV2Error rollback_rejected(std::uint64_t accepted, std::uint64_t offered);
  static ContentV2Error conflicting_signed_bytes(std::uint64_t sequence);
  static ContentV2Error recovery_sequence_not_accepted(std::uint64_t recovery,
                                                       std::uint64_t high_water);
  static ContentV2Error cached_sequence_mismatch(std::uint64_t cached, std::uint64_t expected);

  ContentV2ErrorKind kind() const { return kind_; }
  const std::string& detail() const { return text_; }
  std::uint64_t first_number() const { return first_; }
  std::uint64_t second_number() const { return second_; }
  ClientPlatform platform() const { return platform_; }

  // The display text.
  std::string text() const;

  bool operator==(const ContentV2Error&) const = default;

 private:
  static ContentV2Error with_numbers(ContentV2ErrorKind kind, std::uint64_t first,
                                     std::uint64_t second = 0);

  ContentV2ErrorKind kind_;
  std::string text_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  ClientPlatform platform_ = ClientPlatform::Windows;
};

template <typename T>
using ContentResult = Result<T, ContentV2Error>;
using ContentStatus = Status<ContentV2Error>;

inline ContentV2Error content_error(ContentV2ErrorKind kind) { return ContentV2Error(kind); }
// StorageFailed with the safe-file layer's text.
inline ContentV2Error storage_error(const files::ContentFileError& e) {
  return ContentV2Error::storage(e.text());
}

}  // namespace qelvo::content_v2
