// Fetching the signed release from the local test service, and reloading a pinned release for
// recovery.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "launcher-core/api/signed_files.hpp"
#include "launcher-core/content_v2/envelope_cache.hpp"
#include "launcher-core/content_v2/fetch.hpp"
#include "launcher-core/content_v2/pin.hpp"
#include "platform/tests/lock_probe.hpp"
#include "support.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::content_v2 {
namespace {

using qelvo::testing::lock_attempt_elsewhere;
using qelvo::testing::lock_held_elsewhere;
using test_service::Answer;
using testing::content_keys;

const std::string P = "launcher content v2 ";

Answer signed_answer(const std::string& body, const std::string& type, unsigned times = 0) {
  Answer a = Answer::bytes(body, type);
  a.headers.emplace_back("ETag", api::expected_etag(body).value());
  a.times = times;
  return a;
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto base = url::parse(service.base_url());
    ASSERT_TRUE(base);
    api::ApiClientOptions options;
    options.trusted_roots = service.ca_pem();
    auto client = api::new_api_client(base.value(), options);
    ASSERT_TRUE(client) << client.error().text();
    api_client.emplace(std::move(client.value()));
  }

  ContentFetchContext context() {
    ContentFetchContext c{*api_client, content_keys().trust_key, pin, catalog};
    c.clock = [this] {
      ++clock_reads;
      return now;
    };
    return c;
  }
  void publish(std::uint64_t sequence) {
    const std::string manifest = testing::manifest_bytes(testing::valid_manifest(sequence));
    publish_bytes(manifest, testing::minisign_sign(content_keys(), manifest, "seq"));
  }
  void publish_bytes(const std::string& manifest, const std::string& signature) {
    service.script("GET", "/content/manifest", signed_answer(manifest, "application/json"));
    service.script("GET", "/content/manifest.minisig",
                   signed_answer(signature, "application/octet-stream"));
  }
  Result<VerifiedRelease, ContentMetadataError> fetch() {
    return fetch_signed_manifest(context(), token);
  }
  static std::string text_of(const Result<VerifiedRelease, ContentMetadataError>& r) {
    return r ? std::string("ok") : r.error().text();
  }
  std::size_t manifest_requests() { return service.requests_to("GET", "/content/manifest").size(); }
  std::size_t signature_requests() {
    return service.requests_to("GET", "/content/manifest.minisig").size();
  }

  test_service::TestService service;
  std::optional<api::ApiClient> api_client;
  testing::TempDir dir;
  const std::string pin = dir.file("content-v2-pin.json");
  const std::string catalog = testing::catalog_text();
  const SecretString token{"access-token-1"};
  UtcTime now = testing::inside_window();
  int clock_reads = 0;
};

TEST_F(Fetch, FetchesVerifiesAndAcceptsTheRelease) {
  publish(7);
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->sequence, 7u);
  EXPECT_EQ(r->platform, ClientPlatform::Windows);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/content/manifest");
  EXPECT_EQ(requests[1].path, "/content/manifest.minisig");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-token-1");
  auto pinned = load_manifest_pin(pin);
  ASSERT_TRUE(pinned && pinned->has_value());
  EXPECT_EQ((*pinned)->highestSequence, 7u);
  EXPECT_EQ((*pinned)->manifestSha256, r->manifestSha256);
  auto cached = load_cached_envelope(pin, r->manifestSha256, 7, content_keys().trust_key,
                                     ClientPlatform::Windows, catalog);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(same_verified_release(cached.value(), r.value()));
}

TEST_F(Fetch, AMissingManifestIsAnUnavailableRelease) {
  service.script("GET", "/content/manifest", Answer::json(404, "{}"));
  EXPECT_EQ(text_of(fetch()), "the required signed client release is unavailable");
  EXPECT_EQ(manifest_requests(), 1u);
  EXPECT_EQ(signature_requests(), 0u);
}

TEST_F(Fetch, A503IsRetriedOnce) {
  const std::string manifest = testing::manifest_bytes(testing::valid_manifest(7));
  publish_bytes(manifest, testing::quick_sign(content_keys(), manifest));
  Answer busy = Answer::json(503, "{}");
  busy.times = 1;
  service.script("GET", "/content/manifest", busy);
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSignedFileRetryDelay);
  EXPECT_EQ(manifest_requests(), 2u);
  EXPECT_EQ(signature_requests(), 1u);
}

TEST_F(Fetch, Two503sInARowAreUnavailableWithTwoAttempts) {
  service.script("GET", "/content/manifest", Answer::json(503, "{}"));
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ContentMetadataError::Kind::Api);
  EXPECT_EQ(r.error().api_error().attempts(), 2u);
  EXPECT_EQ(text_of(r),
            "Login content manifest (GET /content/manifest) is unavailable (HTTP 503 Service "
            "Unavailable; attempts: 2)");
  EXPECT_EQ(manifest_requests(), 2u);
  EXPECT_EQ(signature_requests(), 0u);
}

TEST_F(Fetch, AnAnswerThatIsNotRetriedEndsAfterOneRequest) {
  service.script("GET", "/content/manifest", Answer::json(400, "{}"));
  EXPECT_EQ(text_of(fetch()),
            "the Login service returned an invalid response: Login content manifest (GET "
            "/content/manifest) returned HTTP 400 Bad Request");
  EXPECT_EQ(manifest_requests(), 1u);
}

TEST_F(Fetch, AMissingSignatureIsAnInvalidResponse) {
  publish(7);
  service.script("GET", "/content/manifest.minisig", Answer::json(404, "{}"));
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ContentMetadataError::Kind::Api);
  EXPECT_EQ(text_of(r),
            "the Login service returned an invalid response: Login content signature (GET "
            "/content/manifest.minisig) returned HTTP 404 Not Found");
  EXPECT_EQ(signature_requests(), 1u);
  EXPECT_FALSE(testing::file_exists(pin));
}

TEST_F(Fetch, ARollbackIsRefusedAndChangesNothing) {
  publish(9);
  ASSERT_TRUE(fetch());
  const std::string pin_before = testing::read_file(pin);
  publish(7);
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ContentMetadataError::Kind::Content);
  EXPECT_EQ(text_of(r), P + "rollback rejected: accepted 9, offered 7");
  EXPECT_EQ(testing::read_file(pin), pin_before);
}

TEST_F(Fetch, TheWindowIsJudgedAtTheTimeTheFetchStarted) {
  publish(7);
  now = testing::utc("2030-01-01T00:00:00Z");
  EXPECT_EQ(text_of(fetch()), P + "manifest has expired");
  now = testing::inside_window();
  clock_reads = 0;
  ASSERT_TRUE(fetch());
  EXPECT_EQ(clock_reads, 1);
}

TEST_F(Fetch, ABadSignatureIsAContentError) {
  const std::string manifest = testing::manifest_bytes(testing::valid_manifest(7));
  publish_bytes(manifest, testing::minisign_sign(testing::other_keys(), manifest, "x"));
  EXPECT_EQ(text_of(fetch()),
            P + "Minisign verification failed: The signature was created with a different key "
                "than the one provided");
}

TEST_F(Fetch, ThePinLockIsHeldAcrossTheDownloads) {
  const std::string manifest = testing::manifest_bytes(testing::valid_manifest(7));
  publish_bytes(manifest, testing::quick_sign(content_keys(), manifest));
  std::future<Result<VerifiedRelease, ContentMetadataError>> fetched;
  test_service::ScopedGate gate(service, "manifest");
  Answer held = signed_answer(manifest, "application/json");
  held.gate = gate.name();
  service.script("GET", "/content/manifest", held);
  fetched = std::async(std::launch::async, [&] { return fetch(); });
  // While the manifest's answer is held, the fetch is in its download: probe the lock.
  ASSERT_TRUE(gate.wait_until_held(1, std::chrono::seconds(60)));
  EXPECT_EQ(manifest_requests(), 1u);
  const std::string lock_path = dir.file(".content-v2-pin.json.qelvo-lock");
  EXPECT_TRUE(lock_held_elsewhere(lock_path));
  gate.open();
  auto result = fetched.get();
  auto after = lock_attempt_elsewhere(lock_path);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after.value(), platform::LockAttempt::Acquired);
  ASSERT_TRUE(result) << result.error().text();
}

class Recovery : public ::testing::Test {
 protected:
  testing::TempDir dir;
  const std::string pin = dir.file("content-v2-pin.json");
  const std::string catalog = testing::catalog_text();
  const ContentTrustKey& key = content_keys().trust_key;

  void accept(const VerifiedRelease& r) {
    auto held = lock_manifest_pin(pin);
    ASSERT_TRUE(held);
    auto a = accept_content_manifest(pin, r, key, catalog);
    ASSERT_TRUE(a) << a.error().text();
  }
  std::string recover(std::uint64_t seq, const std::string& digest) {
    auto r = load_recovery_release_job(pin, key, seq, digest, ClientPlatform::Windows, catalog);
    return r ? "ok" : r.error().text();
  }
};

TEST_F(Recovery, ReloadsPinnedAndOlderReleasesFromTheCache) {
  const VerifiedRelease r5 = testing::verified_release(5, [](nlohmann::json& m) {
    m["issuedAt"] = "2001-01-01T00:00:00Z";
    m["expiresAt"] = "2001-01-02T00:00:00Z";
  });
  const VerifiedRelease r7 = testing::verified_release(7);
  accept(r5);
  accept(r7);
  auto latest =
      load_recovery_release_job(pin, key, 7, r7.manifestSha256, ClientPlatform::Windows, catalog);
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_TRUE(same_verified_release(latest.value(), r7));
  EXPECT_EQ(recover(5, r5.manifestSha256), "ok");  // expired, below the mark, still cached
}

TEST_F(Recovery, RefusesWhatThePinDoesNotVouchFor) {
  const std::string some_digest(64, 'a');
  EXPECT_EQ(recover(1, some_digest), P + "exact recovery requires a persisted acceptance pin");
  EXPECT_FALSE(testing::file_exists(dir.file(".qelvo-v2e")));

  const VerifiedRelease r7 = testing::verified_release(7);
  accept(r7);
  EXPECT_EQ(recover(0, r7.manifestSha256),
            P + "recovery sequence 0 was not accepted; high-water mark is 7");
  EXPECT_EQ(recover(8, r7.manifestSha256),
            P + "recovery sequence 8 was not accepted; high-water mark is 7");
  std::filesystem::remove_all(dir.file(".qelvo-v2e"));
  EXPECT_EQ(recover(7, some_digest),
            P + "recovery input conflicts with the current acceptance pin");
  EXPECT_EQ(recover(6, some_digest), P + "cached signed envelope is missing");

  auto other = load_recovery_release_job(pin, testing::other_keys().trust_key, 7, r7.manifestSha256,
                                         ClientPlatform::Windows, catalog);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), P + "trust key does not match the persisted state");
}

}  // namespace
}  // namespace qelvo::content_v2
