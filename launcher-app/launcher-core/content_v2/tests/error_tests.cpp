// Every content verification error's display text, in variant order.
#include <gtest/gtest.h>

#include "launcher-core/content_v2/error.hpp"
#include "launcher-core/content_v2/fetch.hpp"

namespace qelvo::content_v2 {
namespace {

using K = ContentV2ErrorKind;

TEST(ContentV2Error, TextsInVariantOrder) {
  const std::pair<ContentV2Error, std::string> cases[] = {
      {ContentV2Error(K::PublicKeyEnvelopeInvalid),
       "launcher content v2 public key envelope is invalid"},
      {ContentV2Error(K::SignatureEnvelopeInvalid),
       "launcher content v2 signature envelope is invalid"},
      {ContentV2Error::minisign("m"), "launcher content v2 Minisign verification failed: m"},
      {ContentV2Error(K::ManifestSizeOutOfRange),
       "launcher content v2 manifest size is outside 1..=1 MiB"},
      {ContentV2Error(K::SignatureSizeOutOfRange),
       "launcher content v2 signature size is outside 1..=16 KiB"},
      {ContentV2Error(K::NotCanonical),
       "launcher content v2 manifest is not canonical sorted ASCII JSON plus one LF"},
      {ContentV2Error(K::ProtocolIdentityUnsupported),
       "launcher content v2 manifest protocol identity is unsupported"},
      {ContentV2Error(K::SequenceNotPositive), "launcher content v2 sequence must be positive"},
      {ContentV2Error(K::TimestampInvalid), "launcher content v2 timestamp is invalid"},
      {ContentV2Error(K::ValidityWindowInvalid), "launcher content v2 validity window is invalid"},
      {ContentV2Error(K::NotYetValid), "launcher content v2 manifest is not valid yet"},
      {ContentV2Error(K::Expired), "launcher content v2 manifest has expired"},
      {ContentV2Error::baseline_load("x"),
       "launcher content v2 controlled baseline could not be loaded: x"},
      {ContentV2Error(K::BaselineMismatch),
       "launcher content v2 baseline does not equal the compiled r208022 catalog"},
      {ContentV2Error(K::IdentifierInvalid), "launcher content v2 identifier is invalid"},
      {ContentV2Error(K::IdentitySizeNotPositive),
       "launcher content v2 file identity size must be positive"},
      {ContentV2Error(K::Sha256Invalid), "launcher content v2 SHA-256 is invalid"},
      {ContentV2Error(K::ArtifactCountOutOfRange),
       "launcher content v2 must contain 4..=8 artifacts"},
      {ContentV2Error(K::ArtifactIdsNotSorted),
       "launcher content v2 artifact IDs must be unique and sorted"},
      {ContentV2Error(K::DuplicatePlatformTarget),
       "launcher content v2 has a duplicate target for a platform"},
      {ContentV2Error(K::ValidatorInvalid), "launcher content v2 target validator is invalid"},
      {ContentV2Error(K::RepresentationInvalid),
       "launcher content v2 target representation is invalid"},
      {ContentV2Error(K::FullRepresentationMismatch),
       "launcher content v2 full representation does not equal its final identity"},
      {ContentV2Error(K::SparseBaseMismatch),
       "launcher content v2 sparse base does not equal the controlled game_pak"},
      {ContentV2Error(K::DirectUpdateInvalid), "invalid direct game archive update declaration"},
      {ContentV2Error(K::RepresentationTooLarge),
       "launcher content v2 representation exceeds its size limit"},
      {ContentV2Error(K::DigestSizeConflict),
       "launcher content v2 repeats a blob digest with conflicting sizes"},
      {ContentV2Error::target_set_incomplete(ClientPlatform::LinuxProton),
       "launcher content v2 LinuxProton target set is incomplete"},
      {ContentV2Error(K::BaselineGamePakMissing),
       "launcher content v2 controlled baseline has no game_pak"},
      {ContentV2Error(K::PinInvalid), "launcher content v2 pin state is invalid"},
      {ContentV2Error(K::TrustKeyMismatch),
       "launcher content v2 trust key does not match the persisted state"},
      {ContentV2Error::rollback_rejected(9, 7),
       "launcher content v2 rollback rejected: accepted 9, offered 7"},
      {ContentV2Error::conflicting_signed_bytes(9),
       "launcher content v2 sequence 9 has conflicting signed bytes"},
      {ContentV2Error(K::CapabilityMismatch),
       "launcher content v2 release capability does not match its signed envelope"},
      {ContentV2Error(K::CachedEnvelopeMissing),
       "launcher content v2 cached signed envelope is missing"},
      {ContentV2Error::conflicting_cached_file("/d/f.json"),
       "launcher content v2 refuses conflicting cached envelope file: /d/f.json"},
      {ContentV2Error(K::AcceptancePinRequired),
       "launcher content v2 exact recovery requires a persisted acceptance pin"},
      {ContentV2Error::recovery_sequence_not_accepted(12, 11),
       "launcher content v2 recovery sequence 12 was not accepted; high-water mark is 11"},
      {ContentV2Error(K::RecoveryPinConflict),
       "launcher content v2 recovery input conflicts with the current acceptance pin"},
      {ContentV2Error(K::CachedDigestMismatch),
       "launcher content v2 cached manifest does not match the expected digest"},
      {ContentV2Error::cached_sequence_mismatch(18446744073709551615ULL, 1),
       "launcher content v2 cached manifest sequence 18446744073709551615 does not match expected "
       "1"},
      {ContentV2Error::json("unknown field `a` at line 1 column 4"),
       "launcher content v2 JSON is invalid: unknown field `a` at line 1 column 4"},
      {ContentV2Error::storage("s"), "launcher content v2 storage failed: s"},
  };
  ASSERT_EQ(std::size(cases), 43u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.text(), cases[i].second);
  }
  EXPECT_EQ(ContentV2Error::target_set_incomplete(ClientPlatform::Windows).text(),
            "launcher content v2 Windows target set is incomplete");
}

TEST(ContentMetadataError, Texts) {
  EXPECT_EQ(ContentMetadataError::release_unavailable().text(),
            "the required signed client release is unavailable");
  EXPECT_EQ(ContentMetadataError::state_lock_task_failed("job panicked").text(),
            "launcher content v2 state lock task failed: job panicked");
  EXPECT_EQ(ContentMetadataError::content(ContentV2Error(K::Expired)).text(),
            "launcher content v2 manifest has expired");
  EXPECT_EQ(ContentMetadataError::api(api::ApiError::https_required()).text(),
            api::ApiError::https_required().text());
}

}  // namespace
}  // namespace qelvo::content_v2
