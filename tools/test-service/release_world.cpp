#include "test-service/release_world.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qelvo::test_service {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("test service: cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hex(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string random_hex64() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("test service: no randomness");
  return hex(bytes, sizeof bytes);
}

std::string rfc3339(Clock::time_point t) {
  std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool is_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("test service: SHA-256 unavailable");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    return hex(digest, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string etag_of_bytes(const std::string& bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return "\"sha256-" + h.hex_digest() + "\"";
}

Answer error_answer(int status, const char* code) {
  return Answer::json(status, std::string(R"({"error":")") + code + "\"}");
}

Answer signed_file(const std::string& bytes, const char* content_type) {
  Answer a = Answer::bytes(bytes, content_type);
  a.headers.emplace_back("ETag", etag_of_bytes(bytes));
  return a;
}

// A file served with byte ranges, named by the digest the caller checked or computed.
Answer file_answer(const fs::path& file, const std::string& sha256) {
  Answer a;
  a.headers.emplace_back("Content-Type", "application/octet-stream");
  a.headers.emplace_back("ETag", "\"sha256-" + sha256 + "\"");
  a.body_file = file;
  a.ranges = true;
  return a;
}

// The SHA-256 of a file, streamed.
std::string file_sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("test service: cannot read " + file.string());
  Sha256 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  return h.hex_digest();
}

bool is_archive_name(const std::string& name) {
  return name.size() > 4 && (name.ends_with(".zip") || name.ends_with(".tar.gz"));
}

}  // namespace

void ReleaseWorld::serve(const ReleaseSite& site) {
  auto load = [](const fs::path& dir) -> std::optional<SignedFiles> {
    if (dir.empty()) return std::nullopt;
    return SignedFiles{dir, read_whole(dir / "manifest"), read_whole(dir / "manifest.minisig"), {}};
  };
  auto content = load(site.content_dir);
  auto update = load(site.update_dir);
  if (update) {
    // The archives are hashed once here, not on every request.
    for (const auto& entry : fs::directory_iterator(update->dir)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && is_archive_name(name)) {
        update->archives[name] = file_sha256(entry.path());
      }
    }
  }
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
  update_ = std::move(update);
  active_ = true;
}

void ReleaseWorld::add_account(Account account) {
  std::lock_guard lock(mutex_);
  accounts_.push_back(std::move(account));
  active_ = true;
}

void ReleaseWorld::set_session_options(const SessionOptions& options) {
  std::lock_guard lock(mutex_);
  options_ = options;
}

void ReleaseWorld::revoke_sessions() {
  std::lock_guard lock(mutex_);
  access_.clear();
  refresh_.clear();
}

std::vector<IssuedTicket> ReleaseWorld::issued_tickets() const {
  std::lock_guard lock(mutex_);
  return tickets_;
}

bool ReleaseWorld::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::optional<std::string> ReleaseWorld::bearer_user(
    const std::optional<std::string>& authorization) {
  if (!authorization || authorization->rfind("Bearer ", 0) != 0) return std::nullopt;
  auto it = access_.find(authorization->substr(7));
  if (it == access_.end() || it->second.expires <= Clock::now()) return std::nullopt;
  return it->second.username;
}

std::string ReleaseWorld::issue_session(const std::string& username) {
  const auto now = Clock::now();
  const std::string access = random_hex64();
  const std::string refresh = random_hex64();
  const auto access_expires = now + options_.access_lifetime;
  const auto refresh_expires = now + options_.refresh_lifetime;
  access_[access] = {username, access_expires};
  refresh_[refresh] = {username, refresh_expires};
  nlohmann::json session = {{"username", username},
                            {"accessToken", access},
                            {"refreshToken", refresh},
                            {"accessTokenExpiresAt", rfc3339(access_expires)},
                            {"refreshTokenExpiresAt", rfc3339(refresh_expires)}};
  return session.dump();
}

Answer ReleaseWorld::sign_in(const std::string& body) {
  nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("username") || !request.contains("password") ||
      !request["username"].is_string() || !request["password"].is_string()) {
    return error_answer(400, "invalid_request");
  }
  const std::string username = request["username"];
  const std::string password = request["password"];
  for (const Account& a : accounts_) {
    if (a.username != username || a.password != password) continue;
    if (a.password_reset_required) return error_answer(403, "password_reset_required");
    return Answer::json(200, issue_session(a.username));
  }
  return error_answer(401, "invalid_credentials");
}

Answer ReleaseWorld::refresh(const std::string& body) {
  nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("refreshToken") ||
      !request["refreshToken"].is_string()) {
    return error_answer(400, "invalid_request");
  }
  auto it = refresh_.find(request["refreshToken"].get<std::string>());
  if (it == refresh_.end() || it->second.expires <= Clock::now()) {
    return error_answer(401, "invalid_refresh_token");
  }
  const std::string username = it->second.username;
  refresh_.erase(it);  // rotation: a refresh token is good for one refresh
  return Answer::json(200, issue_session(username));
}

Answer ReleaseWorld::sign_out(const std::optional<std::string>& authorization) {
  if (!bearer_user(authorization)) return error_answer(401, "unauthorized");
  access_.erase(authorization->substr(7));
  Answer a;
  a.status = 204;
  return a;
}

Answer ReleaseWorld::play_ticket(const std::optional<std::string>& authorization) {
  auto user = bearer_user(authorization);
  if (!user) return error_answer(401, "unauthorized");
  IssuedTicket t{*user, random_hex64(), rfc3339(Clock::now() + options_.ticket_lifetime)};
  tickets_.push_back(t);
  nlohmann::json answer = {
      {"username", t.username}, {"ticket", t.ticket}, {"expiresAt", t.expires_at}};
  return Answer::json(200, answer.dump());
}

std::optional<Answer> ReleaseWorld::content(const std::string& path,
                                            const std::optional<std::string>& authorization) {
  const bool manifest = path == "/content/manifest";
  const bool signature = path == "/content/manifest.minisig";
  const std::string asset_prefix = "/content/assets/";
  const bool asset = path.rfind(asset_prefix, 0) == 0;
  if (!manifest && !signature && !asset) return std::nullopt;
  if (!bearer_user(authorization)) return error_answer(401, "unauthorized");
  if (!content_) return error_answer(404, "not_found");
  if (manifest) return signed_file(content_->manifest, "application/json");
  if (signature) return signed_file(content_->signature, "application/octet-stream");
  const std::string digest = path.substr(asset_prefix.size());
  const fs::path file = content_->dir / "blobs" / digest;
  std::error_code ec;
  if (!is_digest(digest) || !fs::is_regular_file(file, ec)) return error_answer(404, "not_found");
  return file_answer(file, digest);
}

std::optional<Answer> ReleaseWorld::update(const std::string& path) {
  const std::string prefix = "/update/";
  if (path.rfind(prefix, 0) != 0) return std::nullopt;
  if (!update_) return error_answer(404, "not_found");
  const std::string name = path.substr(prefix.size());
  if (name == "manifest") return signed_file(update_->manifest, "application/json");
  if (name == "manifest.minisig")
    return signed_file(update_->signature, "application/octet-stream");
  auto archive = update_->archives.find(name);
  if (archive == update_->archives.end()) return error_answer(404, "not_found");
  return file_answer(update_->dir / name, archive->second);
}

std::optional<Answer> ReleaseWorld::answer(const std::string& method, const std::string& path,
                                           const std::optional<std::string>& authorization,
                                           const std::string& body) {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  if (method == "GET" && path == "/api/status") {
    return Answer::json(200, R"({"available":true,"gameAvailable":true,"message":null})");
  }
  if (method == "POST" && path == "/api/sessions") return sign_in(body);
  if (method == "POST" && path == "/api/sessions/refresh") return refresh(body);
  if (method == "DELETE" && path == "/api/sessions/current") return sign_out(authorization);
  if (method == "POST" && path == "/api/launch-tickets") return play_ticket(authorization);
  if (method == "GET" || method == "HEAD") {
    if (auto a = content(path, authorization)) return a;
    if (auto a = update(path)) return a;
  }
  return std::nullopt;
}

}  // namespace qelvo::test_service
