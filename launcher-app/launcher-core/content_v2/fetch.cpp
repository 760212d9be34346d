#include "launcher-core/content_v2/fetch.hpp"

#include <future>
#include <optional>
#include <thread>

#include "launcher-core/api/signed_files.hpp"
#include "launcher-core/content_v2/envelope_cache.hpp"
#include "launcher-core/content_v2/pin.hpp"

namespace qelvo::content_v2 {

ContentMetadataError ContentMetadataError::release_unavailable() {
  return ContentMetadataError(Kind::ReleaseUnavailable);
}
ContentMetadataError ContentMetadataError::state_lock_task_failed(std::string job_failure) {
  ContentMetadataError e(Kind::StateLockTaskFailed);
  e.job_failure_ = std::move(job_failure);
  return e;
}
ContentMetadataError ContentMetadataError::api(api::ApiError error) {
  ContentMetadataError e(Kind::Api);
  e.api_.emplace(std::move(error));
  return e;
}
ContentMetadataError ContentMetadataError::content(ContentV2Error error) {
  ContentMetadataError e(Kind::Content);
  e.content_.emplace(std::move(error));
  return e;
}

std::string ContentMetadataError::text() const {
  switch (kind_) {
    case Kind::ReleaseUnavailable:
      return "the required signed client release is unavailable";
    case Kind::StateLockTaskFailed:
      return "launcher content v2 state lock task failed: " + job_failure_;
    case Kind::Api:
      return api_error().text();
    case Kind::Content:
      return content_error().text();
  }
  return {};
}

namespace {

using FetchError = ContentMetadataError;

// One signed file with its single repeat: a first Unavailable is tried once more after 150 ms; a
// second Unavailable reports 2 attempts.
api::SignedFileResult download(const ContentFetchContext& context, const SecretString& token,
                               const api::SignedFileSpec& spec) {
  auto url = api::api_endpoint_url(context.api.base_url(), spec.path);
  if (!url) return err(std::move(url.error()));
  return api::with_one_repeat([&] {
    return api::get_signed_file_with_token(context.api, url->serialized, token, spec.content_type,
                                           spec.size_limit, spec.absent_allowed, spec.operation);
  });
}

// The pin lock, taken on a job of its own (locking waits without a time limit).
Result<locks::LockFileGuard, FetchError> take_pin_lock(const std::string& pin_path) {
  std::future<ContentResult<locks::LockFileGuard>> job;
  try {
    job = std::async(std::launch::async, [pin_path] { return lock_manifest_pin(pin_path); });
    auto locked = job.get();
    if (!locked) return err(FetchError::content(std::move(locked.error())));
    return std::move(locked.value());
  } catch (const std::exception& e) {
    return err(FetchError::state_lock_task_failed(e.what()));
  }
}

}  // namespace

Result<VerifiedRelease, ContentMetadataError> fetch_signed_manifest(
    const ContentFetchContext& context, const SecretString& access_token) {
  const UtcTime now = context.clock();
  auto lock = take_pin_lock(context.pin_path);
  if (!lock) return err(std::move(lock.error()));

  auto manifest = download(context, access_token, api::kContentManifestFile);
  if (!manifest) return err(FetchError::api(std::move(manifest.error())));
  if (!manifest->has_value()) return err(FetchError::release_unavailable());
  auto signature = download(context, access_token, api::kContentSignatureFile);
  if (!signature) return err(FetchError::api(std::move(signature.error())));
  if (!signature->has_value()) {
    // The signature is never "absent"; a 404 is refused by the request itself.
    return err(FetchError::api(api::returned_http(api::ApiOperation::ContentSignature, 404)));
  }

  auto release = verify_content_manifest(context.trust_key, **manifest, **signature, now,
                                         context.platform, context.catalog_text);
  if (!release) return err(FetchError::content(std::move(release.error())));
  auto accepted = accept_content_manifest(context.pin_path, release.value(), context.trust_key,
                                          context.catalog_text);
  if (!accepted) return err(FetchError::content(std::move(accepted.error())));
  return std::move(release.value());
}

ContentResult<VerifiedRelease> load_recovery_release_job(
    const std::string& pin_path, const ContentTrustKey& key, std::uint64_t sequence,
    std::string_view manifest_sha256, ClientPlatform platform, std::string_view catalog_text) {
  auto lock = lock_manifest_pin(pin_path);
  if (!lock) return err(std::move(lock.error()));
  auto loaded = load_manifest_pin(pin_path);
  if (!loaded) return err(std::move(loaded.error()));
  if (!loaded->has_value()) return err(content_error(ContentV2ErrorKind::AcceptancePinRequired));
  const ManifestPin& pin = **loaded;
  if (pin.keySha256 != key.keySha256) {
    return err(content_error(ContentV2ErrorKind::TrustKeyMismatch));
  }
  if (sequence < 1 || sequence > pin.highestSequence) {
    return err(ContentV2Error::recovery_sequence_not_accepted(sequence, pin.highestSequence));
  }
  const bool at_high_water = sequence == pin.highestSequence;
  if (at_high_water && manifest_sha256 != pin.manifestSha256) {
    return err(content_error(ContentV2ErrorKind::RecoveryPinConflict));
  }
  auto release =
      load_cached_envelope(pin_path, manifest_sha256, sequence, key, platform, catalog_text);
  if (!release) return err(std::move(release.error()));
  if (at_high_water && release->expiresAt != pin.expiresAt) {
    return err(content_error(ContentV2ErrorKind::RecoveryPinConflict));
  }
  return std::move(release.value());
}

}  // namespace qelvo::content_v2
