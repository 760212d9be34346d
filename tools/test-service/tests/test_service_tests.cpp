// The local service itself: scripted answers in turn, byte ranges, chunked and cut-off bodies, the
// record of requests, and the program started from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>

#include "http_fetch.hpp"
#include "service_program.hpp"
#include "stepped_fetch.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::test_service {
namespace {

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

// An answer with a gate is held after its request is recorded until the test opens the gate;
// an open gate lets later answers pass, and a stop lets a held one go.
TEST(TestServiceTest, AGatedAnswerWaitsForItsGate) {
  auto service = std::make_unique<TestService>();
  const std::string ca = service->ca_file().string();
  Answer held = Answer::json(200, R"({"held":true})");
  held.gate = "ticket";
  service->script("GET", "/held", held);
  auto first = std::async(std::launch::async, [&] { return fetch(service->url("/held"), ca); });
  ASSERT_TRUE(service->wait_until_held("ticket", 1, std::chrono::seconds(60)));
  EXPECT_EQ(service->requests_to("GET", "/held").size(), 1u);
  service->open_gate("ticket");
  EXPECT_EQ(first.get().body, R"({"held":true})");
  EXPECT_EQ(fetch(service->url("/held"), ca).status, 200);

  Answer never = Answer::json(200, "{}");
  never.gate = "never";
  service->script("GET", "/never", never);
  auto last = std::async(std::launch::async, [&] { return fetch(service->url("/never"), ca); });
  ASSERT_TRUE(service->wait_until_held("never", 1, std::chrono::seconds(60)));
  service->stop();  // returns only once the held answer has let its handler go
  (void)last.get();
}

// A body gate lets the body's first bytes go and holds the rest until the gate opens, in both
// body modes; a gate at byte 0 holds the whole body after the head. While the service waits at the
// gate, the client reads everything that has reached it: exactly the bytes before the gate's point,
// the transfer still open. Only once the gate opens does the rest arrive.
TEST(TestServiceTest, ABodyGateHoldsTheRestOfTheBody) {
  TestService service;
  const std::string ca = service.ca_file().string();
  const std::string body(100000, 'b');
  struct Case {
    const char* what;
    Answer::BodyMode mode;
    std::size_t after;
  };
  const Case cases[] = {{"fixed", Answer::BodyMode::Fixed, 5000},
                        {"chunked", Answer::BodyMode::Chunked, 5000},
                        {"gate at byte 0", Answer::BodyMode::Fixed, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedGate gate(service, "rest");
    Answer held = Answer::bytes(body, "application/octet-stream");
    held.mode = c.mode;
    held.piece_size = 4096;
    held.body_gate = gate.name();
    held.body_gate_after = c.after;
    service.script("GET", "/body", held);
    SteppedFetch fetch(service.url("/body"), ca);
    ASSERT_TRUE(
        fetch.read_until([&] { return fetch.head_read() && fetch.body().size() >= c.after; }));
    ASSERT_TRUE(gate.wait_until_held(1, std::chrono::seconds(60)));
    fetch.read_what_arrived();
    EXPECT_EQ(fetch.body().size(), c.after);
    EXPECT_TRUE(fetch.body() == body.substr(0, c.after));
    EXPECT_FALSE(fetch.ended());
    gate.open();
    ASSERT_TRUE(fetch.read_until([&] { return fetch.ended(); }));
    EXPECT_EQ(fetch.result(), CURLE_OK);
    EXPECT_EQ(fetch.status(), 200);
    EXPECT_EQ(fetch.body().size(), body.size());
    EXPECT_TRUE(fetch.body() == body);
  }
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
  const std::string trust = (dir / "trust").string();
  ServiceProgram program({"--trust-dir", trust}, dir / "out.txt");
  ASSERT_GT(program.pid(), 0);
  const std::string base = program.base_url();
  ASSERT_FALSE(base.empty());
  Fetched status = fetch(base + "api/status", trust + "/ca.pem");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"available":true,"gameAvailable":true,"message":null})");
  EXPECT_EQ(fetch(base + "api/sessions/current", trust + "/ca.pem", "", "DELETE").status, 204);

  const int wstatus = program.stop();
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  std::filesystem::remove_all(dir);
}

// A second service on a port another one listens on refuses to start instead of sharing the port
// (the kernel would split the connections between the two); a port left by a stopped service can
// be taken again at once.
TEST(TestServiceTest, APortInUseIsRefusedAndAFreedPortIsTakenAgain) {
  auto first = std::make_unique<TestService>();
  const int port = first->port();
  const std::string ca = first->ca_file().string();
  first->script("GET", "/who", Answer::bytes("first", "text/plain"));
  ServiceOptions same;
  same.port = port;
  try {
    TestService second(same);
    ADD_FAILURE() << "a second service started on port " << port;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "test service: cannot listen on 127.0.0.1:" + std::to_string(port) + ": address in use");
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fetch(first->url("/who"), ca).body, "first");
  EXPECT_EQ(first->requests_to("GET", "/who").size(), 8u);

  first.reset();
  TestService again(same);
  EXPECT_EQ(again.port(), port);
  again.script("GET", "/who", Answer::bytes("again", "text/plain"));
  EXPECT_EQ(fetch(again.url("/who"), again.ca_file().string()).body, "again");
}

// The program on a port in use ends with exit status 1 and says why; the first one serves on.
TEST(TestServiceTest, TheProgramOnAPortInUseEndsAndSaysSo) {
  char pattern[] = "/tmp/qelvo-svc-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string trust = (dir / "trust").string();
  ServiceProgram first({"--trust-dir", trust}, dir / "first.txt");
  const std::string base = first.base_url();
  ASSERT_FALSE(base.empty()) << first.output();
  const std::string port = base.substr(std::string("https://127.0.0.1:").size(),
                                       base.size() - std::string("https://127.0.0.1:").size() - 1);
  ServiceProgram second({"--port", port, "--trust-dir", (dir / "trust2").string()},
                        dir / "second.txt");
  ASSERT_GT(second.pid(), 0);
  const int status = second.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(WIFEXITED(status)) << second.output();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(second.output(), "qelvo-test-service: test service: cannot listen on 127.0.0.1:" + port +
                                 ": address in use\n");
  EXPECT_EQ(fetch(base + "api/status", trust + "/ca.pem").status, 200);
  const int first_status = first.stop();
  EXPECT_TRUE(WIFEXITED(first_status));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qelvo::test_service
