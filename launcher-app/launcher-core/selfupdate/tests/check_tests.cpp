// The update check against the local HTTPS service, with manifests signed by the minisign tool:
// every outcome ends with its text and state, its two events, and the pin as the rules leave it.
#include <gtest/gtest.h>

#include <chrono>

#include "launcher-core/selfupdate/check.hpp"
#include "launcher-core/selfupdate/pin.hpp"
#include "support.hpp"
#include "test-service/test_proxy.hpp"

namespace qelvo::selfupdate {
namespace {

using namespace testing;
using Kind = LauncherUpdateKind;

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.api = service_.client.get();
    context_.trust_key = &update_keys().trust_key;
    context_.current_version = std::string(kRunningVersion);
    context_.data_dir = data_.path();
    // A stale pending release and state, which every check replaces.
    sink_.set_record(
        LauncherUpdateRecord{LauncherUpdateState::recovered(context_.current_version, "old"),
                             LauncherUpdateRelease{1, "x", "y", 1, "0.0.1", "z"}});
  }

  // Publishes `manifest` signed by the update key (or as given) and runs the check.
  LauncherUpdateState check(const std::string& manifest,
                            std::optional<std::string> signature = {}) {
    publish(service_.service, manifest,
            signature ? *signature : minisign_sign(update_keys(), manifest));
    return check_launcher_update(sink_, context_);
  }

  // The check failed with `message` and left no pending release.
  void expect_failed(const LauncherUpdateState& state, const std::string& message) {
    EXPECT_EQ(state, LauncherUpdateState::check_failed(context_.current_version, message));
    EXPECT_EQ(sink_.record().state, state);
    EXPECT_FALSE(sink_.record().pending.has_value());
    auto changed = sink_.changed();
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0], LauncherUpdateState::checking(context_.current_version));
    EXPECT_EQ(changed[1], state);
  }

  std::string pin_path() const { return update_pin_path(data_.path()); }

  Service service_;
  TempDir data_;
  LauncherUpdateContext context_;
  RecordingSink sink_;
};

TEST_F(UpdateCheck, NewerReleaseIsAvailableAndPinned) {
  const std::string manifest = canonical_bytes(manifest_json("0.3.21", 7, 1234));
  write_file(updater_error_file(data_.path()), "an old report\n");
  const LauncherUpdateState state = check(manifest);
  EXPECT_EQ(launcher_update_state_json(state),
            R"({"kind":"available","currentVersion":"0.3.20","version":"0.3.21","size":1234})");
  auto pending = sink_.record().pending;
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(*pending,
            (LauncherUpdateRelease{1234, "qelvo-launcher-windows-i686.zip", std::string(64, 'a'), 7,
                                   "0.3.21", sha256_hex_of(manifest)}));
  EXPECT_EQ(sink_.changed().size(), 2u);
  EXPECT_FALSE(exists_no_follow(updater_error_file(data_.path())));
  EXPECT_NE(read_file(pin_path()).find("\"highestSequence\":7,"), std::string::npos);
  // Both requests are plain GETs that ask for the bytes as signed.
  for (const char* path : {"/update/manifest", "/update/manifest.minisig"}) {
    auto requests = service_.service.requests_to("GET", path);
    ASSERT_EQ(requests.size(), 1u) << path;
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
  }
}

TEST_F(UpdateCheck, ReleaseMadeByTheBuilderIsAccepted) {
  // The builder writes its canonical form independently of this code; the service serves its
  // folder in release mode.
  TempDir made;
  write_file(made / "launcher", "launcher program", 0755);
  write_file(made / "updater", "updater program", 0755);
  const std::string dir =
      build_launcher_update(made / "update", "0.3.21", 5, made / "launcher", made / "updater");
  service_.service.serve_release(test_service::ReleaseSite{{}, dir});
  const LauncherUpdateState state = check_launcher_update(sink_, context_);
  ASSERT_EQ(state.kind, Kind::Available) << state.message;
  const std::string archive = read_file(dir + "/qelvo-launcher-windows-i686.zip");
  EXPECT_EQ(sink_.record().pending,
            (LauncherUpdateRelease{archive.size(), "qelvo-launcher-windows-i686.zip",
                                   sha256_hex_of(archive), 5, "0.3.21",
                                   sha256_hex_of(read_file(dir + "/manifest"))}));
}

TEST_F(UpdateCheck, NoReleasePublished) {
  service_.service.script("GET", "/update/manifest", Answer::json(404, "{}"));
  expect_failed(check_launcher_update(sink_, context_), "No launcher update release is available.");
  EXPECT_TRUE(service_.service.requests_to("GET", "/update/manifest.minisig").empty());
}

TEST_F(UpdateCheck, MissingSignatureIsAnError) {
  const std::string manifest = canonical_bytes(manifest_json("0.3.21", 7));
  service_.service.script("GET", "/update/manifest", signed_answer(manifest, "application/json"));
  service_.service.script("GET", "/update/manifest.minisig", Answer::json(404, "{}"));
  expect_failed(check_launcher_update(sink_, context_),
                "the Login service returned an invalid response: launcher update signature "
                "(GET /update/manifest.minisig) returned HTTP 404 Not Found");
}

TEST_F(UpdateCheck, UnavailableTwiceReportsTwoAttempts) {
  Answer busy = Answer::json(503, "{}");
  busy.times = 2;
  service_.service.script("GET", "/update/manifest", busy);
  const auto start = std::chrono::steady_clock::now();
  expect_failed(check_launcher_update(sink_, context_),
                "launcher update manifest (GET /update/manifest) is unavailable (HTTP 503 Service "
                "Unavailable; attempts: 2)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(service_.service.requests_to("GET", "/update/manifest").size(), 2u);
  EXPECT_TRUE(service_.service.requests_to("GET", "/update/manifest.minisig").empty());
}

TEST_F(UpdateCheck, UnavailableOnceThenTheRelease) {
  const std::string manifest = canonical_bytes(manifest_json("0.3.21", 7));
  Answer busy = Answer::json(503, "{}");
  busy.times = 1;
  service_.service.script("GET", "/update/manifest", busy);
  EXPECT_EQ(check(manifest).kind, Kind::Available);
  EXPECT_EQ(service_.service.requests_to("GET", "/update/manifest").size(), 2u);
}

// Both signed files come through a real proxy (tinyproxy tunnels the connection with CONNECT).
TEST_F(UpdateCheck, TheSignedFilesComeThroughAProxy) {
  test_service::TinyProxy proxy(service_.service.port());
  test_service::ScopedProxyEnvironment env({{"HTTPS_PROXY", proxy.url()}});
  const std::string manifest = canonical_bytes(manifest_json("0.3.21", 7));
  const LauncherUpdateState state = check(manifest);
  EXPECT_EQ(state.kind, Kind::Available) << state.message;
  EXPECT_EQ(service_.service.requests_to("GET", "/update/manifest").size(), 1u);
  EXPECT_EQ(service_.service.requests_to("GET", "/update/manifest.minisig").size(), 1u);
  EXPECT_GE(proxy.tunnels_to(service_.service.port()), 1u) << proxy.log();
}

TEST_F(UpdateCheck, NonCanonicalVariantsAreRefused) {
  const nlohmann::json m = manifest_json("0.3.21", 7);
  const std::string canonical = canonical_bytes(m);
  std::string crlf = canonical;
  crlf.insert(crlf.size() - 1, "\r");
  std::string high_byte = canonical;
  high_byte.replace(high_byte.find("production"), 10, "producti\xc3\xb3n");
  std::string escaped = canonical;
  escaped.replace(escaped.find("production"), 10, "producti\\u00f3n");
  std::string key_order = canonical;
  key_order.replace(key_order.find("\"channel\":\"production\","), 23, "");
  key_order.insert(key_order.size() - 2, ",\"channel\":\"production\"");
  const nlohmann::json array =
      nlohmann::json::array({1, "qelvo-launcher", "production", 7, "0.3.21", m["platforms"]});
  for (const std::string& variant :
       {canonical.substr(0, canonical.size() - 1), crlf, high_byte, escaped, m.dump(1) + "\n",
        key_order, canonical + "\n", array.dump() + "\n", "\n" + canonical}) {
    SCOPED_TRACE(variant);
    sink_.clear_events();
    expect_failed(check(variant), "the launcher update manifest is not canonical JSON");
  }
  EXPECT_FALSE(exists_no_follow(pin_path()));
}

TEST_F(UpdateCheck, AdditionalKeyIsAReadingError) {
  nlohmann::json m = manifest_json("0.3.21", 7);
  m["notes"] = "x";
  const LauncherUpdateState state = check(canonical_bytes(m));
  EXPECT_EQ(state.message.rfind("unknown field `notes`, expected one of `schemaVersion`", 0), 0u)
      << state.message;
  EXPECT_NE(state.message.find(" at line 1 column "), std::string::npos);
  EXPECT_FALSE(state.can_retry_install || state.show_banner);
}

TEST_F(UpdateCheck, SignatureRefusals) {
  const std::string manifest = canonical_bytes(manifest_json("0.3.21", 7));
  const std::string good = minisign_sign(update_keys(), manifest);
  std::string tampered_comment = good;
  tampered_comment.replace(tampered_comment.find("\ntrusted comment: ") + 18, 1, "X");
  struct Case {
    std::string signature;
    std::string message;
  };
  const Case cases[] = {
      {minisign_sign(other_keys(), manifest),
       "launcher update Minisign verification failed: The signature was created with a different "
       "key than the one provided"},
      {minisign_sign(update_keys(), manifest, /*legacy=*/true),
       "launcher update Minisign verification failed: Unexpected signature algorithm"},
      {minisign_sign(update_keys(), manifest + " "),
       "launcher update Minisign verification failed: The signature verification failed"},
      {tampered_comment,
       "launcher update Minisign verification failed: The signature verification failed"},
      {"untrusted comment: x\nnot base64\n",
       "launcher update Minisign verification failed: Invalid encoding in minisign data"},
      {"untrusted comment: \xff\n", "the launcher update signature envelope is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    sink_.clear_events();
    expect_failed(check(manifest, c.signature), c.message);
  }
  EXPECT_FALSE(exists_no_follow(pin_path()));
}

TEST_F(UpdateCheck, CurrentOrOlderVersionLeavesThePinAlone) {
  write_file(pin_path(), "{\"channel\":\"production\",\"highestSequence\":9,\"keySha256\":\"" +
                             update_keys().trust_key.keySha256 + "\",\"manifestSha256\":\"" +
                             std::string(64, '0') +
                             "\",\"product\":\"qelvo-launcher\",\"schemaVersion\":1}\n");
  const std::string before = read_file(pin_path());
  for (const char* version : {"0.3.20", "0.3.3", "0.2.99"}) {
    sink_.clear_events();
    const LauncherUpdateState state = check(canonical_bytes(manifest_json(version, 3)));
    EXPECT_EQ(state, LauncherUpdateState::current(context_.current_version)) << version;
    EXPECT_FALSE(sink_.record().pending.has_value());
    EXPECT_EQ(sink_.changed().size(), 2u);
  }
  EXPECT_EQ(read_file(pin_path()), before);
}

TEST_F(UpdateCheck, RollbackAndConflictingBytesAreRefused) {
  const std::string first = canonical_bytes(manifest_json("0.3.22", 8));
  ASSERT_EQ(check(first).kind, Kind::Available);
  const std::string pinned = read_file(pin_path());

  sink_.clear_events();
  expect_failed(check(canonical_bytes(manifest_json("0.3.21", 7))),
                "launcher update rollback rejected: accepted 8, offered 7");
  sink_.clear_events();
  expect_failed(check(canonical_bytes(manifest_json("0.3.23", 8))),
                "launcher update sequence 8 has conflicting signed bytes");
  EXPECT_EQ(read_file(pin_path()), pinned);

  // The same signed bytes again are accepted without a change of the pin.
  sink_.clear_events();
  EXPECT_EQ(check(first).kind, Kind::Available);
  EXPECT_EQ(read_file(pin_path()), pinned);
}

TEST_F(UpdateCheck, AFailedCheckDropsTheEarlierRelease) {
  ASSERT_EQ(check(canonical_bytes(manifest_json("0.3.21", 7))).kind, Kind::Available);
  ASSERT_TRUE(sink_.record().pending.has_value());
  service_.service.script("GET", "/update/manifest", Answer::json(404, "{}"));
  EXPECT_EQ(check_launcher_update(sink_, context_).kind, Kind::Failed);
  EXPECT_FALSE(sink_.record().pending.has_value());
}

TEST_F(UpdateCheck, WithoutTrustKeyNothingHappens) {
  context_.trust_key = nullptr;
  sink_.set_record(
      LauncherUpdateRecord{LauncherUpdateState::disabled(context_.current_version), std::nullopt});
  write_file(updater_error_file(data_.path()), "kept\n");
  EXPECT_EQ(check_launcher_update(sink_, context_),
            LauncherUpdateState::disabled(context_.current_version));
  EXPECT_TRUE(sink_.changed().empty());
  EXPECT_TRUE(service_.service.requests().empty());
  EXPECT_EQ(read_file(updater_error_file(data_.path())), "kept\n");
}

}  // namespace
}  // namespace qelvo::selfupdate
