/*
 * Builds the keys, signatures, catalog and manifests that the content tests share, and runs them
 * through the real verification. Key pairs come from the minisign program and are kept for the
 * whole run; messages are signed either by that program or in process. Manifests start as JSON,
 * are turned into bytes once, and those same bytes are signed and verified. File contents are
 * short fixed texts whose sizes and digests are computed, so catalog and manifest agree only while
 * they use the same texts. Broken setup throws, while the verify helpers hand a refusal back to
 * the test.
 */
#include "support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/base/encoding.hpp"

namespace qelvo::content_v2::testing {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's inside tmpl itself, so
// path_ is taken from it afterwards.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qelvo-content-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// symlink_status does not follow links, so a dangling symlink still counts as existing.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Within single quotes only the quote itself is special, so it closes the string, adds an escaped
// quote and reopens: it's becomes 'it'\''s'. An empty text becomes '' and remains an argument.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Empty standard input keeps a prompting command from waiting for the terminal. Returns the exit
// code, or -1 if the shell did not exit normally.
int run_command(const std::string& command) {
  const int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Both pairs share the static directory, so their names must differ. It has to outlive this call
// because minisign_sign passes secret_path to the program later.
KeyPair make_keys(const std::string& name) {
  static TempDir dir;  // removed when the program ends
  KeyPair keys;
  keys.public_path = dir.file(name + ".pub");
  keys.secret_path = dir.file(name + ".key");
  // minisign writes the key id in the comment without leading zeros; a fresh pair is made until
  // the id has all 16 digits, so every test sees the usual 113-byte key text.
  for (int attempt = 0; attempt < 64 && keys.public_text.size() != 113; ++attempt) {
    // -W makes a key without a password, so nothing prompts, and -f lets a retry overwrite the
    // previous pair.
    if (run_command("minisign -G -W -f -p " + shell_quote(keys.public_path) + " -s " +
                    shell_quote(keys.secret_path)) != 0) {
      throw std::runtime_error("minisign -G failed");
    }
    keys.public_text = read_file(keys.public_path);
  }
  // Read after the loop, so the secret belongs to the last pair written, the one public_text came
  // from.
  auto secret = test_signer::read_secret_key_file(keys.secret_path);
  if (!secret) throw std::runtime_error("unreadable minisign secret key");
  keys.secret = *secret;
  auto trust = load_content_trust_key(keys.public_text);
  if (!trust) throw std::runtime_error("test key does not load: " + trust.error().text());
  keys.trust_key = trust.value();
  return keys;
}

// Calls OpenSSL directly, so expected digests do not come from the project's own SHA-256 code that
// the tests exercise.
std::string sha256_of(std::string_view s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return encoding::to_hex(d, 32);
}

}  // namespace

// The pair is made on first use and then reused, so minisign generates it once per run and the
// reference stays valid.
const KeyPair& content_keys() {
  static const KeyPair keys = make_keys("content");
  return keys;
}

const KeyPair& other_keys() {
  static const KeyPair keys = make_keys("other");
  return keys;
}

// The program writes its signature beside the message as manifest.json.minisig. It is read into
// the returned string before dir is destroyed and removes both files.
std::string minisign_sign(const KeyPair& keys, std::string_view message,
                          const std::string& trusted_comment, bool legacy) {
  TempDir dir;
  const std::string file = dir.file("manifest.json");
  write_file(file, message);
  std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                    shell_quote(keys.secret_path) + " -m " + shell_quote(file) + " -t " +
                    shell_quote(trusted_comment);
  if (run_command(cmd) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(file + ".minisig");
}

// Needs no child process, and the options allow envelopes with chosen fields, such as a foreign
// algorithm id.
std::string quick_sign(const KeyPair& keys, std::string_view message,
                       const test_signer::SignOptions& options) {
  return test_signer::sign(keys.secret, message, options);
}

nlohmann::json identity(std::string_view content) {
  return {{"size", content.size()}, {"sha256", sha256_of(content)}};
}

FileIdentity file_identity(std::string_view content) {
  return FileIdentity{content.size(), sha256_of(content)};
}

// Each target's content is "pristine " plus its id. catalog_game_pak() and the sparse base in
// valid_manifest() repeat that text for game-pak, so a change here must be made there too.
nlohmann::json catalog_json() {
  nlohmann::json targets = nlohmann::json::array();
  for (const char* kind : {"velmoran-executable", "cry-render-d3d10", "cry-system", "game-pak"}) {
    const std::string content = std::string("pristine ") + kind;
    targets.push_back({{"targetId", kind},
                       {"platform", "both"},
                       {"size", content.size()},
                       {"sha256", sha256_of(content)}});
  }
  return {{"schemaVersion", 1},
          {"catalogId", "velmoran-1.2.4.13-r208022"},
          {"clientRevision", "r208022"},
          {"sourceArchive",
           {{"fileName", "Velmoran 1.2.4.13 (r208022) for Qelvo.7z"},
            {"size", 8811173607ULL},
            {"sha256", sha256_of("source archive")}}},
          {"targets", targets}};
}

std::string catalog_text_of(const nlohmann::json& catalog) { return catalog.dump(2) + "\n"; }

std::string catalog_text() { return catalog_text_of(catalog_json()); }

FileIdentity catalog_game_pak() { return file_identity("pristine game-pak"); }

// The baseline is the same catalog that verify_signed passes as text, so the two match unless a
// test edits one.
nlohmann::json valid_manifest(std::uint64_t sequence) {
  // A full artifact carries the whole file, so its blob and its final file have the same identity.
  const auto full = [](const char* id, const char* target, const char* validator,
                       const std::string& content) {
    return nlohmann::json{{"artifactId", id},
                          {"targetId", target},
                          {"platform", "both"},
                          {"validator", validator},
                          {"final", identity(content)},
                          {"representation", {{"kind", "full"}, {"blob", identity(content)}}}};
  };
  nlohmann::json artifacts = nlohmann::json::array();
  artifacts.push_back(full("client-compact", "client-compact", "sqlite", "compact v7"));
  artifacts.push_back(full("cry-render-d3d10", "cry-render-d3d10", "sha256", "render v7"));
  artifacts.push_back(full("cry-system", "cry-system", "sha256", "system v7"));
  // A sparse artifact has three identities: the base it starts from, which is the catalog's
  // pristine game-pak, the blob, and the final file.
  artifacts.push_back({{"artifactId", "game-pak"},
                       {"targetId", "game-pak"},
                       {"platform", "both"},
                       {"validator", "sha256"},
                       {"final", identity("game pak v7")},
                       {"representation",
                        {{"kind", "sparse-v1"},
                         {"base", identity("pristine game-pak")},
                         {"blob", identity("sparse blob v7")}}}});
  return {{"schemaVersion", 2},
          {"product", "qelvo-r208022-client"},
          {"channel", "production"},
          {"sequence", sequence},
          {"issuedAt", "2026-01-01T00:00:00Z"},
          {"expiresAt", "2027-01-01T00:00:00Z"},
          {"launcherProtocolFloor", 2},
          {"baseline", catalog_json()},
          {"contentReleaseId", "release-2026.1"},
          {"compatibilityEpoch", {{"login", "login-3"}, {"game", "game-5"}}},
          {"transactionGroup", "group-a"},
          {"artifacts", artifacts}};
}

// Starts from the version 2 manifest and changes only what differs. fromSequence stays 1 whatever
// sequence is passed.
nlohmann::json valid_manifest_v4(std::uint64_t sequence) {
  nlohmann::json m = valid_manifest(sequence);
  m["schemaVersion"] = 4;
  m["launcherProtocolFloor"] = 4;
  // json::array states outright that this is a list holding one object, rather than leaving the
  // nested braces to be interpreted.
  m["directGamePakUpdates"] = nlohmann::json::array({{{"artifactId", "game-pak"},
                                                      {"fromSequence", 1},
                                                      {"kind", "sparse-v1"},
                                                      {"base", identity("game pak v1")},
                                                      {"blob", identity("direct blob 1 to 7")}}});
  return m;
}

std::string manifest_bytes(const nlohmann::json& manifest) { return manifest.dump() + "\n"; }

UtcTime utc(std::string_view timestamp) {
  auto t = parse_utc_timestamp(timestamp);
  if (!t) throw std::runtime_error("bad test timestamp");
  return UtcTime(std::chrono::seconds(t.value().seconds));
}

// Lies between the issuedAt and expiresAt of valid_manifest(), 2026-01-01 and 2027-01-01.
UtcTime inside_window() { return utc("2026-06-01T12:00:00Z"); }

// Signs exactly the bytes given, even a malformed manifest, so a refusal concerns the content,
// time or platform and not the signature.
ContentResult<VerifiedRelease> verify_signed(const std::string& manifest,
                                             std::optional<UtcTime> now, ClientPlatform platform) {
  const std::string signature = quick_sign(content_keys(), manifest);
  return verify_content_manifest(content_keys().trust_key, manifest, signature, now, platform,
                                 catalog_text());
}

ContentResult<VerifiedRelease> verify_json(const nlohmann::json& manifest,
                                           std::optional<UtcTime> now, ClientPlatform platform) {
  return verify_signed(manifest_bytes(manifest), now, platform);
}

// The edit runs before the manifest is serialized and signed, so the signature covers the edited
// form. An edit that makes verification refuse the release throws here; tests of refusals need
// verify_json instead.
VerifiedRelease verified_release(std::uint64_t sequence,
                                 const std::function<void(nlohmann::json&)>& edit) {
  nlohmann::json m = valid_manifest(sequence);
  if (edit) edit(m);
  auto r = verify_json(m);
  if (!r) throw std::runtime_error("fixture release does not verify: " + r.error().text());
  return r.value();
}

}  // namespace qelvo::content_v2::testing
