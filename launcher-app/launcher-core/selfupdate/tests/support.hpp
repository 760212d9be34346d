// Shared fixtures of the self-update tests: key pairs made and manifests signed with the real
// minisign tool, update manifests in their canonical form, the local HTTPS service with an API
// client that trusts it, and a sink that records the record's changes and the events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/selfupdate/context.hpp"
#include "launcher-core/selfupdate/trust_key.hpp"
#include "launcher-updater/tests/support.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::selfupdate {
// Test failures show states as their JSON.
void PrintTo(const LauncherUpdateState& state, std::ostream* out);
}  // namespace qelvo::selfupdate

namespace qelvo::selfupdate::testing {

using qelvo::testing::exists_no_follow;
using qelvo::testing::read_file;
using qelvo::testing::TempDir;
using test_service::Answer;
using test_service::TestService;
using updater::testing::shell_quote;
using updater::testing::write_file;

inline constexpr std::string_view kRunningVersion = "0.3.20";

// Runs a command line with standard input from /dev/null and its output discarded.
int run_quietly(const std::string& command);
std::string sha256_hex_of(std::string_view bytes);

// The stand-in launcher appends one record ("start" ... "end") to the file named by
// QELVO_STAND_IN_RECORD each time it is started. Waits at most 30 s for `count` records; answers
// how many there are.
std::size_t wait_for_stand_in(const std::string& record_path, std::size_t count = 1);
// The lines of a text file, without their line feeds.
std::vector<std::string> lines_of(const std::string& path);

// How the stand-in was first started: working directory, arguments, open descriptors. Waits for
// its record like wait_for_stand_in; empty when there is none.
struct StandInStart {
  std::string cwd;
  std::vector<std::string> args;
  std::vector<int> fds;
};
StandInStart first_stand_in_start(const std::string& record_path);

// A key pair made with `minisign -G -W` (113-byte public key text), kept for the whole run.
struct KeyPair {
  std::string public_path;
  std::string secret_path;
  std::string public_text;
  LauncherUpdateTrustKey trust_key;
};
const KeyPair& update_keys();
const KeyPair& other_keys();

// The .minisig text of `message` made by the minisign tool (the legacy form when asked).
std::string minisign_sign(const KeyPair& keys, std::string_view message, bool legacy = false);

// A valid manifest: version, sequence, and the windows-i686 archive's size and digest.
nlohmann::json manifest_json(std::string_view version, std::uint64_t sequence,
                             std::uint64_t windows_size = 4096,
                             const std::string& windows_sha256 = std::string(64, 'a'));
// Compact with keys in bytewise order, plus one LF.
std::string canonical_bytes(const nlohmann::json& manifest);

// A launcher update made by the release builder in `out_dir` (signed with the update key by the
// minisign tool): version, sequence, the two programs, and extra archive entries NAME=FILE.
std::string build_launcher_update(const std::string& out_dir, std::string_view version,
                                  std::uint64_t sequence, const std::string& launcher_exe,
                                  const std::string& updater_exe,
                                  const std::vector<std::string>& extra_entries = {});

// The local service with an API client that trusts it.
struct Service {
  Service();
  TestService service;
  std::unique_ptr<api::ApiClient> client;
};

// A signed file as the service sends it: content type, ETag of the bytes.
Answer signed_answer(std::string body, std::string content_type);
// Scripts /update/manifest and /update/manifest.minisig.
void publish(TestService& service, const std::string& manifest, const std::string& signature);

// Records every change and event; the record lives here.
class RecordingSink : public LauncherUpdateSink {
 public:
  void update_record(const std::function<void(LauncherUpdateRecord&)>& change) override;
  void emit_changed(const LauncherUpdateState& state) override;
  void emit_progress(const DownloadProgress& progress) override;

  LauncherUpdateRecord record();
  void set_record(LauncherUpdateRecord record);
  // Forgets the events recorded so far (the record stays).
  void clear_events();
  std::vector<LauncherUpdateState> changed();
  std::vector<DownloadProgress> progress();

 private:
  std::mutex mutex_;
  LauncherUpdateRecord record_;
  std::vector<LauncherUpdateState> changed_;
  std::vector<DownloadProgress> progress_;
};

}  // namespace qelvo::selfupdate::testing
