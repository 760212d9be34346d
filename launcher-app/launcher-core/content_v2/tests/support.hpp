// Shared fixtures of the content verification tests: temporary folders, Minisign key pairs made
// with the real minisign tool, a test catalog, and valid release manifests to mutate.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/content_v2/trust_key.hpp"
#include "test_signer.hpp"

namespace qelvo::content_v2::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
bool file_exists(const std::string& path);
// Runs a shell command with stdin from /dev/null; its exit status.
int run_command(const std::string& command);
std::string shell_quote(std::string_view s);

// A key pair made with `minisign -G -W` in a folder that lives as long as the process.
struct KeyPair {
  std::string public_path;
  std::string secret_path;
  std::string public_text;
  test_signer::SecretKey secret;
  ContentTrustKey trust_key;
};
// The content key and a second, unrelated key; made once per test program.
const KeyPair& content_keys();
const KeyPair& other_keys();

// Signs with the real minisign tool (legacy form when asked).
std::string minisign_sign(const KeyPair& keys, std::string_view message,
                          const std::string& trusted_comment, bool legacy = false);
// Signs in-process with the test signer (prehashed unless told otherwise).
std::string quick_sign(const KeyPair& keys, std::string_view message,
                       const test_signer::SignOptions& options = {});

// Identity {size, sha256} of a text, as JSON.
nlohmann::json identity(std::string_view content);
FileIdentity file_identity(std::string_view content);

// The test catalog: four small pristine files, pretty-printed like the compiled one.
nlohmann::json catalog_json();
std::string catalog_text();
std::string catalog_text_of(const nlohmann::json& catalog);
FileIdentity catalog_game_pak();

// A valid schema-2 manifest for `sequence`, valid from 2026-01-01T00:00:00Z to
// 2027-01-01T00:00:00Z, four "both" artifacts.
nlohmann::json valid_manifest(std::uint64_t sequence = 7);
// The same release with one direct game archive update (schema 4).
nlohmann::json valid_manifest_v4(std::uint64_t sequence = 7);
// Canonical bytes: compact with sorted keys, plus one LF.
std::string manifest_bytes(const nlohmann::json& manifest);

// A time inside the validity window of valid_manifest().
UtcTime inside_window();
UtcTime utc(std::string_view timestamp);

// Verifies `manifest` signed by the content key, with the test catalog.
ContentResult<VerifiedRelease> verify_signed(const std::string& manifest,
                                             std::optional<UtcTime> now = std::nullopt,
                                             ClientPlatform platform = ClientPlatform::Windows);
ContentResult<VerifiedRelease> verify_json(const nlohmann::json& manifest,
                                           std::optional<UtcTime> now = std::nullopt,
                                           ClientPlatform platform = ClientPlatform::Windows);

// A verified release of valid_manifest(sequence) (adjusted by `edit` when given).
VerifiedRelease verified_release(std::uint64_t sequence,
                                 const std::function<void(nlohmann::json&)>& edit = {});

}  // namespace qelvo::content_v2::testing
