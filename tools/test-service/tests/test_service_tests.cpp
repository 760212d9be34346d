// The local service itself: scripted answers in turn, byte ranges, chunked and cut-off bodies, the
// record of requests, and the program started from outside.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "test-service/test_service.hpp"

extern char** environ;

namespace qelvo::test_service {
namespace {

struct Fetched {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Fetched fetch(const std::string& url, const std::string& ca, const std::string& range = "",
              const char* method = nullptr) {
  Fetched f;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &f.headers);
  if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  if (method != nullptr) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  f.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(c);
  return f;
}

TEST(TestServiceTest, ScriptedAnswersAndRecordedRequests) {
  TestService service;
  const std::string ca = service.ca_file().string();
  Answer first = Answer::json(503, "{}");
  first.times = 2;
  service.script("GET", "/api/status", Answer::json(200, R"({"ok":true})"));
  service.script("GET", "/api/status", first);
  EXPECT_EQ(fetch(service.url("/api/status"), ca).status, 503);
  EXPECT_EQ(fetch(service.url("/api/status?x=1"), ca).status, 503);
  Fetched third = fetch(service.url("/api/status"), ca);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, R"({"ok":true})");
  EXPECT_EQ(fetch(service.url("/nothing"), ca).status, 404);

  auto seen = service.requests_to("GET", "/api/status");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/api/status?x=1");
  EXPECT_TRUE(seen[0].header("host"));
  EXPECT_EQ(service.requests().size(), 4u);
  service.clear_requests();
  EXPECT_TRUE(service.requests().empty());
}

TEST(TestServiceTest, ExactHeadersRangesAndBodyModes) {
  TestService service;
  const std::string ca = service.ca_file().string();
  service.serve_bytes("/blob", "0123456789", "application/octet-stream");
  Fetched part = fetch(service.url("/blob"), ca, "4-");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "456789");
  EXPECT_NE(part.headers.find("Content-Range: bytes 4-9/10"), std::string::npos);
  EXPECT_EQ(fetch(service.url("/blob"), ca, "20-").status, 416);
  EXPECT_EQ(fetch(service.url("/blob"), ca).body, "0123456789");

  Answer bare;
  bare.body = "raw";
  service.script("GET", "/bare", bare);
  Fetched raw = fetch(service.url("/bare"), ca);
  EXPECT_EQ(raw.body, "raw");
  EXPECT_EQ(raw.headers.find("Content-Type"), std::string::npos);

  Answer chunked = Answer::bytes(std::string(100, 'c'), "application/octet-stream");
  chunked.mode = Answer::BodyMode::Chunked;
  chunked.piece_size = 7;
  service.script("GET", "/chunked", chunked);
  Fetched ch = fetch(service.url("/chunked"), ca);
  EXPECT_EQ(ch.body, std::string(100, 'c'));
  EXPECT_NE(ch.headers.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(ch.headers.find("Content-Length"), std::string::npos);

  Answer cut = Answer::bytes(std::string(100, 'x'), "application/octet-stream");
  cut.mode = Answer::BodyMode::CutOff;
  cut.cut_after = 30;
  service.script("GET", "/cut", cut);
  Fetched c = fetch(service.url("/cut"), ca);
  EXPECT_EQ(c.rc, CURLE_PARTIAL_FILE);
  EXPECT_EQ(c.body.size(), 30u);

  Answer odd = Answer::bytes("abc", "text/plain");
  odd.content_length = "+3";
  service.script("GET", "/odd", odd);
  Fetched o = fetch(service.url("/odd"), ca);
  EXPECT_NE(o.headers.find("Content-Length: +3\r\n"), std::string::npos);
  EXPECT_EQ(o.headers.find("Content-Length: 3\r\n"), std::string::npos);
}

TEST(TestServiceTest, SignsWithAGivenAuthority) {
  char pattern[] = "/tmp/qelvo-ca-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  make_certificate_authority(dir);
  ServiceOptions options;
  options.ca_cert_file = dir / "ca.pem";
  options.ca_key_file = dir / "ca.key";
  {
    TestService service(options);
    service.script("GET", "/x", Answer::bytes("y", "text/plain"));
    EXPECT_EQ(service.ca_file(), dir / "ca.pem");
    EXPECT_EQ(fetch(service.url("/x"), (dir / "ca.pem").string()).body, "y");
  }
  std::filesystem::remove_all(dir);
}

TEST(TestServiceTest, TheProgramServesTheDefaultRoutes) {
  char pattern[] = "/tmp/qelvo-svc-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string out = (dir / "out.txt").string();
  const std::string program = QELVO_TEST_SERVICE_PROGRAM;
  const std::string trust = (dir / "trust").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {program, "--trust-dir", trust};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::string base;
  for (int i = 0; i < 200 && base.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("listening on ", 0) == 0) base = line.substr(13);
    }
  }
  ASSERT_FALSE(base.empty());
  Fetched status = fetch(base + "api/status", trust + "/ca.pem");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"available":true,"gameAvailable":true,"message":null})");
  EXPECT_EQ(fetch(base + "api/sessions/current", trust + "/ca.pem", "", "DELETE").status, 204);

  kill(pid, SIGTERM);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qelvo::test_service
