// The release mode: accounts, sessions with refresh-token rotation, play tickets, the signed files
// and blobs of a release folder with byte ranges and If-Range, faults on release routes, scripted
// answers before release routes, and the program started with a release and an account.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "http_fetch.hpp"
#include "service_program.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::test_service {
namespace {

namespace fs = std::filesystem;

// Runs each test against a live service over a temporary folder with a content release, an update
// release and two accounts. Requests go through post() and get(), or straight through fetch()
// where another method or base URL is needed, and the JSON from sign_in() becomes the bearer
// header that opens the content routes. Expected ETags and blob names are hashed here from the
// known bytes, so the service's own hashing is checked independently. The last test stops the
// fixture's service and runs the program as a separate process over the same folders.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // The high four bits come first, so byte 0xAF becomes "af" and the 32-byte digest becomes 64
    // characters.
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // request can ask for them. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

bool has_header(const Fetched& f, const std::string& line) {
  // The line end is part of the search, so "Content-Length: 15" does not match a header with the
  // value 150.
  return f.headers.find(line + "\r\n") != std::string::npos;
}

class ReleaseModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/qelvo-release-mode-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The service does not look inside the files: any bytes stand for a release here.
    write_file(dir_ / "content" / "manifest", "{\"sequence\":1}\n");
    write_file(dir_ / "content" / "manifest.minisig", "signature\n");
    blob_ = "0123456789abcdefghij";
    blob_sha_ = sha256_hex(blob_);
    // A blob's file name is the hash of its bytes, and the tests request it by that same name
    // under /content/assets/.
    write_file(dir_ / "content" / "blobs" / blob_sha_, blob_);
    write_file(dir_ / "update" / "manifest", "{\"version\":\"0.3.21\"}\n");
    write_file(dir_ / "update" / "manifest.minisig", "update signature\n");
    write_file(dir_ / "update" / "qelvo-launcher-windows-i686.zip", "zip bytes");
    service_ = std::make_unique<TestService>();
    ca_ = service_->ca_file().string();
    service_->serve_release({dir_ / "content", dir_ / "update"});
    service_->add_account({"ann", "secret words", false});
    // The true flag marks an account whose correct password is answered with 403 and a reset error
    // instead of a session.
    service_->add_account({"bob", "reset me", true});
  }
  void TearDown() override {
    // The service goes before the folder it serves from. The reset does nothing when a test has
    // already dropped the service.
    service_.reset();
    fs::remove_all(dir_);
  }

  Fetched post(const std::string& path, const std::string& body,
               std::vector<std::string> headers = {}) {
    FetchOptions o;
    o.method = "POST";
    o.body = body;
    headers.push_back("Content-Type: application/json");
    o.headers = std::move(headers);
    return fetch(service_->url(path), ca_, o);
  }
  Fetched get(const std::string& path, std::vector<std::string> headers = {},
              const std::string& range = "") {
    FetchOptions o;
    o.headers = std::move(headers);
    o.range = range;
    return fetch(service_->url(path), ca_, o);
  }
  nlohmann::json sign_in() {
    Fetched f = post("/api/sessions", R"({"username":"ann","password":"secret words"})");
    // ASSERT_EQ cannot be used in a function that returns a value, so a wrong status is recorded
    // and parsing still goes on.
    EXPECT_EQ(f.status, 200);
    return nlohmann::json::parse(f.body);
  }
  std::string bearer(const nlohmann::json& session) {
    return "Authorization: Bearer " + session["accessToken"].get<std::string>();
  }

  fs::path dir_;
  std::unique_ptr<TestService> service_;
  std::string ca_;
  std::string blob_;
  std::string blob_sha_;
};

TEST_F(ReleaseModeTest, SessionsRefreshRotationTicketsAndSignOut) {
  EXPECT_EQ(post("/api/sessions", R"({"username":"ann","password":"wrong"})").status, 401);
  // An unknown name gets the same status as a wrong password.
  EXPECT_EQ(post("/api/sessions", R"({"username":"nobody","password":"secret words"})").status,
            401);
  Fetched reset = post("/api/sessions", R"({"username":"bob","password":"reset me"})");
  EXPECT_EQ(reset.status, 403);
  EXPECT_EQ(reset.body, R"({"error":"password_reset_required"})");

  nlohmann::json session = sign_in();
  EXPECT_EQ(session["username"], "ann");
  const std::string access = session["accessToken"];
  const std::string refresh = session["refreshToken"];
  EXPECT_EQ(access.size(), 64u);
  EXPECT_EQ(refresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Only the length is checked: 20 characters fit a UTC time of the form YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_EQ(session["accessTokenExpiresAt"].get<std::string>().size(), 20u);

  Fetched refreshed = post("/api/sessions/refresh", R"({"refreshToken":")" + refresh + "\"}");
  ASSERT_EQ(refreshed.status, 200);
  nlohmann::json next = nlohmann::json::parse(refreshed.body);
  EXPECT_NE(next["refreshToken"], refresh);
  // A refresh token is good for one refresh only.
  EXPECT_EQ(post("/api/sessions/refresh", R"({"refreshToken":")" + refresh + "\"}").status, 401);

  Fetched ticket = post("/api/launch-tickets", "", {bearer(next)});
  ASSERT_EQ(ticket.status, 200);
  nlohmann::json t = nlohmann::json::parse(ticket.body);
  // Compares the ticket the client received with the service's own record, which must hold just
  // this one.
  auto issued = service_->issued_tickets();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].ticket, t["ticket"].get<std::string>());
  EXPECT_EQ(issued[0].username, "ann");
  EXPECT_EQ(
      post("/api/launch-tickets", "", {"Authorization: Bearer " + std::string(64, 'f')}).status,
      401);

  FetchOptions del;
  del.method = "DELETE";
  del.headers = {bearer(next)};
  EXPECT_EQ(fetch(service_->url("/api/sessions/current"), ca_, del).status, 204);
  // The token that obtained a ticket above is refused once its session is deleted.
  EXPECT_EQ(post("/api/launch-tickets", "", {bearer(next)}).status, 401);

  nlohmann::json again = sign_in();
  // Ends the session from the service's side, without a request from the client.
  service_->revoke_sessions();
  EXPECT_EQ(get("/content/manifest", {bearer(again)}).status, 401);
}

TEST_F(ReleaseModeTest, SignedFilesAndBlobsWithRangesAndIfRange) {
  EXPECT_EQ(get("/content/manifest").status, 401);  // the content files need a session
  const std::string auth = bearer(sign_in());
  Fetched manifest = get("/content/manifest", {auth});
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, "{\"sequence\":1}\n");
  EXPECT_TRUE(has_header(manifest, "Content-Type: application/json"));
  EXPECT_TRUE(has_header(manifest, "Content-Length: 15"));
  EXPECT_TRUE(has_header(manifest, "ETag: \"sha256-" + sha256_hex(manifest.body) + "\""));
  Fetched sig = get("/content/manifest.minisig", {auth});
  EXPECT_EQ(sig.body, "signature\n");
  EXPECT_TRUE(has_header(sig, "Content-Type: application/octet-stream"));

  const std::string path = "/content/assets/" + blob_sha_;
  const std::string tag = "\"sha256-" + blob_sha_ + "\"";
  Fetched whole = get(path, {auth});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, blob_);
  EXPECT_TRUE(has_header(whole, "ETag: " + tag));
  // The tag matches, so the range is honoured: offsets 5 to 19 of 20 bytes, which makes 15.
  Fetched tail = get(path, {auth, "If-Range: " + tag}, "5-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, blob_.substr(5));
  EXPECT_TRUE(has_header(tail, "Content-Range: bytes 5-19/20"));
  EXPECT_TRUE(has_header(tail, "Content-Length: 15"));
  // With a tag that does not match, the range is dropped and the whole blob comes with 200, so a
  // client cannot join pieces of two different files.
  Fetched other = get(path, {auth, "If-Range: \"sha256-other\""}, "5-");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, blob_);
  // The last valid offset is 19, so a range from 20 cannot be met; the 416 answer still tells the
  // total size.
  Fetched beyond = get(path, {auth}, "20-");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_TRUE(has_header(beyond, "Content-Range: bytes */20"));
  EXPECT_EQ(get("/content/assets/" + std::string(64, '0'), {auth}).status, 404);
  EXPECT_EQ(get(path).status, 401);

  // The record keeps the order of arrival: index 0 is the whole download and index 1 the matching
  // If-Range request. The size check guards the indexing.
  auto seen = service_->requests_to("GET", path);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=5-");
  EXPECT_EQ(seen[1].header("If-Range"), tag);

  // The update files are public.
  EXPECT_EQ(get("/update/manifest").body, "{\"version\":\"0.3.21\"}\n");
  EXPECT_EQ(get("/update/manifest.minisig").status, 200);
  Fetched archive = get("/update/qelvo-launcher-windows-i686.zip");
  EXPECT_EQ(archive.body, "zip bytes");
  EXPECT_TRUE(has_header(archive, "ETag: \"sha256-" + sha256_hex("zip bytes") + "\""));
  EXPECT_EQ(get("/update/update.json").status, 404);
}

TEST_F(ReleaseModeTest, FaultsAndScriptedAnswersOnReleaseRoutes) {
  const std::string auth = bearer(sign_in());
  const std::string path = "/content/assets/" + blob_sha_;
  Fault unavailable;
  unavailable.status = 503;
  // The fault is used up by one request, so the second one reaches the blob.
  unavailable.times = 1;
  service_->fault("GET", "/content/assets/*", unavailable);
  EXPECT_EQ(get(path, {auth}).status, 503);
  EXPECT_EQ(get(path, {auth}).status, 200);

  Fault cut;
  // The connection ends after 7 of the 20 bytes, which curl reports as a partial file while the
  // bytes already received stay in the body.
  cut.cut_after = 7;
  cut.times = 1;
  service_->fault("GET", path, cut);
  Fetched broken = get(path, {auth});
  EXPECT_EQ(broken.rc, CURLE_PARTIAL_FILE);
  EXPECT_EQ(broken.body, blob_.substr(0, 7));

  // This fault has no count set here; it is removed by clear_faults(), after which the same range
  // gives 206 again.
  Fault whole;
  whole.ignore_range = true;
  service_->fault("GET", path, whole);
  Fetched full = get(path, {auth}, "5-");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, blob_);
  service_->clear_faults();
  EXPECT_EQ(get(path, {auth}, "5-").status, 206);

  Answer gone = Answer::json(500, "{}");
  // The scripted answer comes before the real sign-in route and gives way to it after one use.
  gone.times = 1;
  service_->script("POST", "/api/sessions", gone);
  EXPECT_EQ(post("/api/sessions", R"({"username":"ann","password":"secret words"})").status, 500);
  EXPECT_EQ(post("/api/sessions", R"({"username":"ann","password":"secret words"})").status, 200);
}

TEST_F(ReleaseModeTest, AnotherReleaseCanBeServedWhileRunning) {
  // This session is opened before the switch and must stay valid for the new release.
  const std::string auth = bearer(sign_in());
  write_file(dir_ / "next" / "manifest", "{\"sequence\":2}\n");
  write_file(dir_ / "next" / "manifest.minisig", "signature 2\n");
  // The empty second path means no update folder, so the update routes answer 404 afterwards.
  service_->serve_release({dir_ / "next", {}});
  EXPECT_EQ(get("/content/manifest", {auth}).body, "{\"sequence\":2}\n");
  EXPECT_EQ(get("/update/manifest").status, 404);
  EXPECT_THROW(service_->serve_release({dir_ / "missing", {}}), std::runtime_error);
}

TEST_F(ReleaseModeTest, TheProgramServesAReleaseToItsAccounts) {
  service_.reset();
  ServiceProgram program(
      {"--trust-dir", (dir_ / "trust").string(), "--release", (dir_ / "content").string(),
       "--update", (dir_ / "update").string(), "--account", "demo:demo password"},
      dir_ / "out.txt");
  // Waits until the program prints its address. The URL ends with a slash, so the paths added
  // below start without one.
  const std::string base = program.base_url();
  ASSERT_FALSE(base.empty());
  const std::string ca = (dir_ / "trust" / "ca.pem").string();
  FetchOptions login;
  login.method = "POST";
  login.body = R"({"username":"demo","password":"demo password"})";
  Fetched session = fetch(base + "api/sessions", ca, login);
  ASSERT_EQ(session.status, 200);
  FetchOptions authed;
  authed.headers = {"Authorization: Bearer " +
                    nlohmann::json::parse(session.body)["accessToken"].get<std::string>()};
  EXPECT_EQ(fetch(base + "content/manifest", ca, authed).body, "{\"sequence\":1}\n");
  EXPECT_EQ(fetch(base + "content/assets/" + blob_sha_, ca, authed).body, blob_);

  // SIGHUP reloads the folders.
  write_file(dir_ / "content" / "manifest", "{\"sequence\":3}\n");
  kill(program.pid(), SIGHUP);
  // The signal is handled asynchronously, so the test waits for this line before fetching;
  // otherwise it could still get the old manifest. wait_line() returns what follows the prefix, so
  // the line must have more text after "reloaded".
  EXPECT_FALSE(program.wait_line("reloaded").empty());
  EXPECT_EQ(fetch(base + "content/manifest", ca, authed).body, "{\"sequence\":3}\n");
  // stop() returns the raw wait status. A normal exit with code 0 shows that the program handled
  // SIGTERM itself instead of being killed by it.
  const int status = program.stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qelvo::test_service
