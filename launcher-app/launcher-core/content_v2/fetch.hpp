// The signed release the service currently requires: fetched, verified against the trust key, the
// compiled catalog and the current time, and accepted into the pin and the envelope cache before
// anyone acts on it; and, for recovery, the exact release of an interrupted install reloaded from
// the cache without the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/api/api_error.hpp"
#include "launcher-core/api/signed_files.hpp"
#include "launcher-core/content_v2/error.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/content_v2/trust_key.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::content_v2 {

// Why fetching the signed release failed.
class ContentMetadataError {
 public:
  enum class Kind : std::uint8_t { ReleaseUnavailable, StateLockTaskFailed, Api, Content };

  static ContentMetadataError release_unavailable();
  static ContentMetadataError state_lock_task_failed(std::string job_failure);
  static ContentMetadataError api(api::ApiError error);
  static ContentMetadataError content(ContentV2Error error);

  Kind kind() const { return kind_; }
  // Api only.
  const api::ApiError& api_error() const { return *api_; }
  // Content only.
  const ContentV2Error& content_error() const { return *content_; }

  // "the required signed client release is unavailable", "launcher content v2 state lock task
  // failed: {}", or the wrapped error's text.
  std::string text() const;

 private:
  explicit ContentMetadataError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string job_failure_;
  std::optional<api::ApiError> api_;
  std::optional<ContentV2Error> content_;
};

// What the fetch needs of the runtime.
struct ContentFetchContext {
  const api::ApiClient& api;
  const ContentTrustKey& trust_key;
  std::string pin_path;      // content-v2-pin.json in the data folder
  std::string catalog_text;  // the compiled baseline catalog
  ClientPlatform platform = ClientPlatform::Windows;
  // The current UTC time, read once at the start of a fetch.
  std::function<UtcTime()> clock = [] { return std::chrono::system_clock::now(); };
};

using api::kSignedFileRetryDelay;

// Blocks (network and the pin lock); run it on a worker thread, never on the UI thread. The pin
// lock is held from before the first download until acceptance has finished.
Result<VerifiedRelease, ContentMetadataError> fetch_signed_manifest(
    const ContentFetchContext& context, const SecretString& access_token);

// The release named by an install marker (sequence and manifestSha256), from the envelope cache,
// checked against the pin, without the validity-window check. Blocks on the pin lock.
ContentResult<VerifiedRelease> load_recovery_release_job(
    const std::string& pin_path, const ContentTrustKey& key, std::uint64_t sequence,
    std::string_view manifest_sha256, ClientPlatform platform, std::string_view catalog_text);

}  // namespace qelvo::content_v2
