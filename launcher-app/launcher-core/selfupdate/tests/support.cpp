#include "support.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "launcher-core/api/signed_files.hpp"
#include "launcher-core/url/url.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::selfupdate {
void PrintTo(const LauncherUpdateState& state, std::ostream* out) {
  *out << launcher_update_state_json(state);
}
}  // namespace qelvo::selfupdate

namespace qelvo::selfupdate::testing {

int run_quietly(const std::string& command) {
  return updater::testing::run_shell(command + " </dev/null >/dev/null 2>&1");
}

std::size_t wait_for_stand_in(const std::string& record_path, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::size_t records = 0;
    for (const std::string& line : lines_of(record_path)) records += line == "end" ? 1 : 0;
    if (records >= count || std::chrono::steady_clock::now() > deadline) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> lines_of(const std::string& path) {
  const std::string text = read_file(path);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

StandInStart first_stand_in_start(const std::string& record_path) {
  StandInStart start;
  if (wait_for_stand_in(record_path) == 0) return start;
  for (const std::string& line : lines_of(record_path)) {
    if (line == "end") break;
    if (line.rfind("cwd ", 0) == 0) start.cwd = line.substr(4);
    if (line.rfind("arg ", 0) == 0) start.args.push_back(line.substr(4));
    if (line.rfind("fd ", 0) == 0) start.fds.push_back(std::stoi(line.substr(3)));
  }
  return start;
}

std::string sha256_hex_of(std::string_view bytes) { return sha256::hex_of(bytes).value(); }

namespace {

KeyPair make_keys(const std::string& name) {
  static TempDir dir;  // lives as long as the test program
  KeyPair keys;
  keys.public_path = dir / (name + ".pub");
  keys.secret_path = dir / (name + ".key");
  // minisign writes the key id without leading zeros; a pair is made again until its public key
  // has the usual 113 bytes.
  for (int attempt = 0; attempt < 64 && keys.public_text.size() != 113; ++attempt) {
    if (run_quietly("minisign -G -W -f -p " + shell_quote(keys.public_path) + " -s " +
                    shell_quote(keys.secret_path)) != 0) {
      throw std::runtime_error("minisign -G failed");
    }
    keys.public_text = read_file(keys.public_path);
  }
  auto key = launcher_update_public_key(keys.public_text);
  if (!key || !*key) throw std::runtime_error("the test key does not load");
  keys.trust_key = **key;
  return keys;
}

}  // namespace

const KeyPair& update_keys() {
  static const KeyPair keys = make_keys("update");
  return keys;
}

const KeyPair& other_keys() {
  static const KeyPair keys = make_keys("other");
  return keys;
}

std::string minisign_sign(const KeyPair& keys, std::string_view message, bool legacy) {
  TempDir dir;
  const std::string file = dir / "manifest";
  write_file(file, message);
  const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                              shell_quote(keys.secret_path) + " -m " + shell_quote(file) + " -t " +
                              shell_quote("launcher update test");
  if (run_quietly(command) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(file + ".minisig");
}

std::string build_launcher_update(const std::string& out_dir, std::string_view version,
                                  std::uint64_t sequence, const std::string& launcher_exe,
                                  const std::string& updater_exe,
                                  const std::vector<std::string>& extra_entries) {
  std::string command = shell_quote(QELVO_PYTHON3) + " " + shell_quote(QELVO_RELEASE_BUILDER) +
                        " launcher-update --key " + shell_quote(update_keys().secret_path) +
                        " --out " + shell_quote(out_dir) + " --version " + shell_quote(version) +
                        " --sequence " + std::to_string(sequence) + " --launcher-exe " +
                        shell_quote(launcher_exe) + " --updater-exe " + shell_quote(updater_exe);
  for (const std::string& entry : extra_entries) command += " --extra-entry " + shell_quote(entry);
  if (run_quietly(command) != 0) throw std::runtime_error("the release builder failed: " + command);
  return out_dir;
}

nlohmann::json manifest_json(std::string_view version, std::uint64_t sequence,
                             std::uint64_t windows_size, const std::string& windows_sha256) {
  return {{"schemaVersion", 1},
          {"product", "qelvo-launcher"},
          {"channel", "production"},
          {"sequence", sequence},
          {"version", version},
          {"platforms",
           {{"linux-x86_64",
             {{"filename", "qelvo-launcher-linux-x86_64.tar.gz"},
              {"size", 5000},
              {"sha256", std::string(64, 'b')}}},
            {"windows-i686",
             {{"filename", "qelvo-launcher-windows-i686.zip"},
              {"size", windows_size},
              {"sha256", windows_sha256}}}}}};
}

std::string canonical_bytes(const nlohmann::json& manifest) { return manifest.dump() + "\n"; }

Service::Service() {
  auto base = url::parse(service.base_url());
  if (!base) throw std::runtime_error("the service URL does not parse");
  api::ApiClientOptions options;
  options.trusted_roots = service.ca_pem();
  auto made = api::new_api_client(std::move(*base), options);
  if (!made) throw std::runtime_error("no API client: " + made.error().text());
  client = std::make_unique<api::ApiClient>(std::move(*made));
}

Answer signed_answer(std::string body, std::string content_type) {
  Answer a = Answer::bytes(body, std::move(content_type));
  a.headers.emplace_back("ETag", api::expected_etag(body).value());
  return a;
}

void publish(TestService& service, const std::string& manifest, const std::string& signature) {
  service.script("GET", "/update/manifest", signed_answer(manifest, "application/json"));
  service.script("GET", "/update/manifest.minisig",
                 signed_answer(signature, "application/octet-stream"));
}

void RecordingSink::update_record(const std::function<void(LauncherUpdateRecord&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(record_);
}

void RecordingSink::emit_changed(const LauncherUpdateState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.push_back(state);
}

void RecordingSink::emit_progress(const DownloadProgress& progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.push_back(progress);
}

LauncherUpdateRecord RecordingSink::record() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

void RecordingSink::set_record(LauncherUpdateRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_ = std::move(record);
}

void RecordingSink::clear_events() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.clear();
  progress_.clear();
}

std::vector<LauncherUpdateState> RecordingSink::changed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return changed_;
}

std::vector<DownloadProgress> RecordingSink::progress() {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

}  // namespace qelvo::selfupdate::testing
