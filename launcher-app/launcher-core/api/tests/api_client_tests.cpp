/*
 * Exercises the API client and the requests built on it: base URL rules, default headers,
 * connection reuse, redirects, time-outs, cancellation, certificate trust, throwing sinks,
 * Content-Length parsing and the bound on error bodies. The plain tests work on values alone. The
 * fixture tests mostly script an answer for a method and path on a test service, send a request
 * through a client, and then compare the outcome and often what the service recorded. Delays and
 * limits in the time-out tests are chosen against each other, so changing one means checking the
 * rest.
 */
#include <gtest/gtest.h>

#include <future>
#include <new>
#include <thread>

#include "api_test_support.hpp"
#include "launcher-core/api/api_client.hpp"
#include "launcher-core/api/service_status.hpp"
#include "launcher-core/api/sessions.hpp"

namespace qelvo::api::testing {
namespace {

// The text itself must parse, so that a refusal in these tests comes from new_api_client and not
// from the URL parser.
Result<ApiClient, ApiError> client_for(std::string_view text) {
  auto parsed = url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return new_api_client(std::move(parsed).value());
}

TEST(ApiBaseUrlTest, Rules) {
  const std::pair<const char*, const char*> refused[] = {
      {"https://api.example/?",
       "the Login service returned an invalid response: invalid API base URL"},
      {"https://api.example/?x=1",
       "the Login service returned an invalid response: invalid API base URL"},
      {"https://api.example/#",
       "the Login service returned an invalid response: invalid API base URL"},
      {"https://api.example/#top",
       "the Login service returned an invalid response: invalid API base URL"},
      {"mailto:api@example.invalid",
       "the Login service returned an invalid response: invalid API base URL"},
      {"https://user@api.example/",
       "the Login service returned an invalid response: invalid API base URL"},
      {"https://user:pw@api.example/",
       "the Login service returned an invalid response: invalid API base URL"},
      {"http://api.example/", "the launcher API requires HTTPS"},
      {"http://api.example/?q",
       "the Login service returned an invalid response: invalid API base URL"},
      {"ftp://api.example/", "the launcher API requires HTTPS"},
  };
  for (const auto& [text, expected] : refused) {
    auto client = client_for(text);
    ASSERT_FALSE(client) << text;
    EXPECT_EQ(text_of(client.error()), expected) << text;
  }
  // A base without a path gets "/", and neither an upper-case scheme nor a path prefix is a reason
  // to refuse.
  auto plain = client_for("https://api.example");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->base_url().path, "/");
  EXPECT_TRUE(client_for("HTTPS://api.example/prefix/"));
}

// The endpoint path replaces the whole base path: /prefix/ disappears, while the host and the port
// 8443 stay.
TEST(ApiBaseUrlTest, EndpointJoining) {
  auto base = url::parse("https://api.example:8443/prefix/");
  ASSERT_TRUE(base);
  auto endpoint = api_endpoint_url(*base, "/api/status");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->serialized, "https://api.example:8443/api/status");
  auto root = url::parse("https://api.example");
  ASSERT_TRUE(root);
  EXPECT_EQ(api_endpoint_url(*root, "/content/manifest.minisig")->serialized,
            "https://api.example/content/manifest.minisig");
}

// A mailto URL parses but has no host or path hierarchy to put an endpoint on. new_api_client
// refuses such a base, so this error is reached by calling api_endpoint_url directly.
TEST(ApiBaseUrlTest, EndpointThatCannotBeFormed) {
  auto opaque = url::parse("mailto:x@example.invalid");
  ASSERT_TRUE(opaque);
  auto endpoint = api_endpoint_url(*opaque, "/api/status");
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(text_of(endpoint.error()),
            "the Login service returned an invalid response: invalid API endpoint");
}

// Gives access to the raw Exchange: the plan in fetch_blob reads the body whatever the status, so
// a test can look at failure, completeness and bytes before any of them is turned into an
// ApiError.
class ApiTransportTest : public ServiceTest {
 protected:
  // GET /blob through the transfer client, the body read up to 1024 bytes.
  Exchange fetch_blob(std::string range = {}) {
    ApiClient client = make_client();
    HttpRequest request;
    request.url = service().url("/blob");
    request.range = std::move(range);
    return exchange(client.transfer_client(), request, [](const ResponseHead&) {
      return BodyPlan{true, 1024};
    });
  }
};

TEST_F(ApiTransportTest, DefaultHeadersAndNoCompression) {
  service().script("GET", "/api/status",
                   Answer::json(200, R"({"available":true,"gameAvailable":true})"));
  ApiClient client = make_client();
  ASSERT_TRUE(request_launcher_status(client));
  auto seen = service().requests_to("GET", "/api/status");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "qelvo-launcher/0.3.20");
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  // The client offers no compression by default, and a status request carries no credentials,
  // since it needs no session.
  EXPECT_FALSE(seen[0].header("Accept-Encoding"));
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_EQ(seen[0].body, "");
}

// The answer is scripted for /api/status only, so a request that kept the prefix would neither
// succeed nor be counted below.
TEST_F(ApiTransportTest, TheServicesPathReplacesTheBasePath) {
  service().script("GET", "/api/status",
                   Answer::json(200, R"({"available":true,"gameAvailable":true})"));
  ApiClient client = make_client(service().base_url() + "prefix/");
  ASSERT_TRUE(request_launcher_status(client));
  EXPECT_EQ(service().requests_to("GET", "/api/status").size(), 1u);
}

TEST_F(ApiTransportTest, KeepsItsConnectionBetweenRequests) {
  service().script("GET", "/api/status",
                   Answer::json(200, R"({"available":true,"gameAvailable":true})"));
  ApiClient client = make_client();
  ASSERT_TRUE(request_launcher_status(client));
  ASSERT_TRUE(request_launcher_status(client));
  auto seen = service().requests_to("GET", "/api/status");
  ASSERT_EQ(seen.size(), 2u);
  // Each new TCP connection would normally come from another client port, so equal ports show that
  // the second request reused the first connection.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

TEST_F(ApiTransportTest, ConcurrentRequestsOnOneClient) {
  Answer answer = Answer::json(200, R"({"available":true,"gameAvailable":true})");
  // The delay keeps each request open long enough for the six threads to overlap on the one shared
  // client.
  answer.delay = std::chrono::milliseconds(50);
  service().script("GET", "/api/status", answer);
  const ApiClient client = make_client();
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&client, &succeeded] {
      for (int i = 0; i < 4; ++i) {
        if (request_launcher_status(client)) ++succeeded;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Six threads with four requests each make 24. The joins come first, so no thread is still
  // counting.
  EXPECT_EQ(succeeded.load(), 24);
}

TEST_F(ApiTransportTest, RedirectIsNotFollowed) {
  Answer redirect;
  redirect.status = 301;
  redirect.headers.emplace_back("Location", service().url("/elsewhere"));
  service().script("GET", "/api/status", redirect);
  // The target would give a valid status, so a client that followed the redirect would succeed and
  // fail this test.
  service().script("GET", "/elsewhere",
                   Answer::json(200, R"({"available":true,"gameAvailable":true})"));
  ApiClient client = make_client();
  auto status = request_launcher_status(client);
  ASSERT_FALSE(status);
  EXPECT_EQ(text_of(status.error()),
            "the Login service returned an invalid response: Login status (GET /api/status) "
            "returned HTTP 301 Moved Permanently");
  EXPECT_TRUE(service().requests_to("GET", "/elsewhere").empty());
}

// A 5xx code without a known reason phrase is Unavailable, whereas an unexpected 2xx code is an
// invalid response. Both texts show the placeholder in place of the phrase.
TEST_F(ApiTransportTest, UnknownStatusCode) {
  service().script("GET", "/api/status", Answer::json(599, "{}"));
  ApiClient client = make_client();
  auto status = request_launcher_status(client);
  ASSERT_FALSE(status);
  EXPECT_EQ(text_of(status.error()),
            "Login status (GET /api/status) is unavailable (HTTP 599 <unknown status code>; "
            "attempts: 1)");
  // Scripting the same method and path again replaces the earlier answer.
  service().script("GET", "/api/status", Answer::json(299, "{}"));
  status = request_launcher_status(client);
  ASSERT_FALSE(status);
  EXPECT_EQ(text_of(status.error()),
            "the Login service returned an invalid response: Login status (GET /api/status) "
            "returned HTTP 299 <unknown status code>");
}

TEST_F(ApiTransportTest, WholeRequestTimeOut) {
  // The answer comes 4 s after the request has arrived, a complete and valid status: only the
  // client's own limit (1.5 s, fast_options) can end the request first, whatever the speed of
  // either side, and then nothing is read of the answer.
  Answer slow = Answer::json(200, R"({"available":true,"gameAvailable":true})");
  slow.delay = std::chrono::milliseconds(4000);
  service().script("GET", "/api/status", slow);
  ApiClient client = make_client();
  // Taken before the request starts, so the measured time can only be longer than the client's own
  // and the lower bound below holds.
  auto started = std::chrono::steady_clock::now();
  auto status = request_launcher_status(client);
  ASSERT_FALSE(status);
  EXPECT_EQ(text_of(status.error()),
            "Login status (GET /api/status) is unavailable (request timed out; attempts: 1)");
  // Not before the limit, which counts from the start of the request (after `started`); the
  // margin of 100 ms allows for the client's rounding to whole milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
}

TEST_F(ApiTransportTest, WholeRequestTimeOutCountsTheBodyToo) {
  // The head comes at once, the body trickles past the whole-request limit.
  Answer trickle =
      Answer::json(200, std::string(40, ' ') + R"({"available":true,"gameAvailable":true})");
  // 40 spaces and 39 bytes of JSON make 79 bytes, or ten pieces. The nine gaps of 300 ms last 2.7
  // s, well past the limit of 1.5 s. Leading spaces are valid JSON, so only the time can make this
  // answer fail.
  trickle.piece_size = 8;
  trickle.piece_delay = std::chrono::milliseconds(300);
  service().script("GET", "/api/status", trickle);
  ApiClient client = make_client();
  auto status = request_launcher_status(client);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            ApiError::unavailable(ApiOperation::LoginStatus, TransportFailure::timed_out(), 1));
}

TEST_F(ApiTransportTest, ReadTimeOutOfTheTransferClient) {
  Answer stalled = Answer::bytes(std::string(64, 'x'), "application/octet-stream");
  // The first gap of 3 s already exceeds the read time-out of 1.2 s. All 64 bytes would fit the
  // 1024 that fetch_blob allows, so the size plays no part.
  stalled.piece_size = 16;
  stalled.piece_delay = std::chrono::milliseconds(3000);
  service().script("GET", "/blob", stalled);
  Exchange response = fetch_blob();
  ASSERT_TRUE(response.failure);
  EXPECT_TRUE(response.failure->timed_out);
  EXPECT_EQ(classify_request_error(*response.failure, ApiOperation::UpdateArchive),
            ApiError::unavailable(ApiOperation::UpdateArchive, TransportFailure::timed_out(), 1));
}

TEST_F(ApiTransportTest, TransferClientHasNoWholeRequestLimit) {
  // Steady pieces, each well inside the read time-out, for longer than the JSON client's limit:
  // 250 ms apart against the read time-out of 1.2 s, so a gap would have to grow by 950 ms (the
  // margin) before that time-out could end the transfer.
  Answer steady = Answer::bytes(std::string(8, 'y'), "application/octet-stream");
  // Eight pieces of one byte leave seven gaps of 250 ms, 1.75 s in all, which is more than the 1.5
  // s that would end a request of the JSON client.
  steady.piece_size = 1;
  steady.piece_delay = std::chrono::milliseconds(250);
  service().script("GET", "/blob", steady);
  Exchange response = fetch_blob();
  EXPECT_FALSE(response.failure);
  EXPECT_TRUE(response.body_complete);
  EXPECT_EQ(response.body, std::string(8, 'y'));
}

// The range is given without its unit, which the client adds. "6-" is open-ended: from offset 6 to
// the end, the last four of ten bytes.
TEST_F(ApiTransportTest, RangeRequest) {
  service().serve_bytes("/blob", "0123456789", "application/octet-stream");
  Exchange response = fetch_blob("6-");
  EXPECT_EQ(response.head.status, 206);
  EXPECT_EQ(response.body, "6789");
  EXPECT_EQ(service().requests_to("GET", "/blob")[0].header("Range"), "bytes=6-");
}

TEST_F(ApiTransportTest, ConnectionRefused) {
  // A port that was just free: nothing listens there.
  int port;
  {
    // The inner scope ends the service and frees its port before the client tries to connect.
    TestService closed;
    port = closed.port();
  }
  auto parsed = url::parse("https://127.0.0.1:" + std::to_string(port) + "/");
  auto client = new_api_client(std::move(parsed).value(), fast_options(service().ca_pem()));
  ASSERT_TRUE(client);
  auto status = request_launcher_status(*client);
  ASSERT_FALSE(status);
  EXPECT_EQ(text_of(status.error()),
            "Login status (GET /api/status) is unavailable (connection failed; attempts: 1)");
}

TEST_F(ApiTransportTest, UntrustedCertificateIsAConnectionFailure) {
  service().script("GET", "/api/status",
                   Answer::json(200, R"({"available":true,"gameAvailable":true})"));
  TestService other;  // its own authority, which this client does not trust
  auto parsed = url::parse(service().base_url());
  auto client = new_api_client(std::move(parsed).value(), fast_options(other.ca_pem()));
  ASSERT_TRUE(client);
  auto status = request_launcher_status(*client);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), ApiError::unavailable(ApiOperation::LoginStatus,
                                                  TransportFailure::connection_failed(), 1));
  // The handshake fails before any HTTP is sent, so the service has recorded nothing although a
  // valid answer was waiting.
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(ApiTransportTest, CutOffBodyIsAnInterruptedTransfer) {
  Answer cut = Answer::json(200, R"({"available":true,"gameAvailable":true,"message":"abcdef"})");
  cut.mode = Answer::BodyMode::CutOff;
  // Ten bytes are not valid JSON, yet the result is Unavailable: request_launcher_status looks at
  // the transfer failure before it parses the body.
  cut.cut_after = 10;
  service().script("GET", "/api/status", cut);
  ApiClient client = make_client();
  auto status = request_launcher_status(client);
  ASSERT_FALSE(status);
  EXPECT_EQ(text_of(status.error()),
            "Login status (GET /api/status) is unavailable (response transfer was interrupted; "
            "attempts: 1)");
}

TEST_F(ApiTransportTest, CancelFlagStopsTheTransfer) {
  // The answer is held until the request has ended and the client has no time limit of its own:
  // only the flag, raised once the request waits for its answer, can end it.
  std::atomic<bool> cancel{false};
  std::future<Result<LauncherStatus, ApiError>> requested;
  test_service::ScopedGate gate(service(), "status");
  Answer held = Answer::json(200, R"({"available":true,"gameAvailable":true})");
  held.gate = gate.name();
  service().script("GET", "/api/status", held);
  ApiClientOptions options = fast_options(service().ca_pem());
  // Zero switches the whole-request limit off. With the usual 1.5 s the request could end as timed
  // out before the flag is raised.
  options.json_total_timeout = std::chrono::milliseconds(0);
  auto client = new_api_client(url::parse(service().base_url()).value(), options);
  ASSERT_TRUE(client);
  requested =
      std::async(std::launch::async, [&] { return request_launcher_status(*client, &cancel); });
  // Waits until the service holds the request, so that the flag interrupts a running exchange and
  // not one that has yet to start.
  ASSERT_TRUE(gate.wait_until_held(1, std::chrono::seconds(60)));
  cancel = true;
  // Only a guard against a hang: the answer stays held until the test ends.
  ASSERT_EQ(requested.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto status = requested.get();
  ASSERT_FALSE(status);
  // A cancelled request has no error kind of its own; it is reported as an interrupted transfer,
  // and the caller knows that it raised the flag.
  EXPECT_EQ(status.error(), ApiError::unavailable(ApiOperation::LoginStatus,
                                                  TransportFailure::transfer_interrupted(), 1));
}

// A sink that throws (as an allocation failure inside it would) ends the transfer: the exception
// reaches the caller once libcurl has returned, and the client's next request, which takes the
// same handle again, goes through.
TEST_F(ApiTransportTest, AnExceptionFromTheSinkReachesTheCallerAndTheClientGoesOn) {
  // `in_head` selects the callback that throws. When it is false, on_head returns true, so that
  // the transfer goes on and reaches on_body.
  struct ThrowingSink final : ResponseSink {
    bool in_head = false;
    bool on_head(const ResponseHead&) override {
      if (in_head) throw std::bad_alloc();
      return true;
    }
    bool on_body(std::string_view) override { throw std::bad_alloc(); }
  };
  service().script("GET", "/api/status",
                   Answer::json(200, R"({"available":true,"gameAvailable":true})"));
  const ApiClient client = make_client();
  // Both rounds share one client, so the second also starts from a handle that has already been
  // through a failure.
  for (bool in_head : {true, false}) {
    SCOPED_TRACE(in_head ? "in the head" : "in the body");
    HttpRequest request;
    request.url = service().url("/api/status");
    ThrowingSink sink;
    sink.in_head = in_head;
    EXPECT_THROW((void)client.json_client().send(request, sink), std::bad_alloc);
    // The sink's exception must leave no trace in the client: an ordinary request straight
    // afterwards has to succeed.
    auto next = request_launcher_status(client);
    EXPECT_TRUE(next) << text_of(next.error());
  }
}

// ---- read_error_body -----------------------------------------------------------------------

TEST(ResponseHeadTest, ContentLengthOverTheWholeRange) {
  // Each entry of `values` becomes a header line of its own, so {"5", "5"} is a repeated header
  // and {} is none.
  struct Row {
    std::vector<std::string> values;
    std::optional<std::uint64_t> length;
  };
  // The range ends exactly at UINT64_MAX: 18446744073709551615 is a length, and one more has no
  // value instead of wrapping to 0. Leading zeros do not count as overflow, however many digits
  // they add. Signs, inner spaces and empty text are refused, and so is a repeated header, even
  // with equal values.
  const Row rows[] = {
      {{"0"}, 0},
      {{"4097"}, 4097},
      {{"9999999999999999999"}, 9999999999999999999ull},
      {{"10000000000000000000"}, 10000000000000000000ull},
      {{"18446744073709551615"}, UINT64_MAX},
      {{"000000000000000000000000004096"}, 4096},
      {{"18446744073709551616"}, std::nullopt},
      {{"99999999999999999999999"}, std::nullopt},
      {{""}, std::nullopt},
      {{"+1"}, std::nullopt},
      {{"-1"}, std::nullopt},
      {{"1 2"}, std::nullopt},
      {{"5", "5"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    ResponseHead head;
    head.status = 403;
    for (const std::string& v : row.values) head.headers.push_back({"Content-Length", v});
    // The row without headers has no front(), so it gets a label of its own.
    EXPECT_EQ(head.content_length(), row.length)
        << (row.values.empty() ? std::string("(none)") : row.values.front());
  }
}

// Error bodies are tested through a session refresh, where a 403 can mean either a required
// password reset or a session that is no longer valid.
class ApiErrorBodyTest : public ServiceTest {
 protected:
  ApiError outcome_of(Answer answer) {
    service().script("POST", "/api/sessions/refresh", std::move(answer));
    ApiClient client = make_client();
    auto session = refresh_session_request(client, SecretString(secrets().refresh_token));
    EXPECT_FALSE(session);
    // EXPECT does not stop the test, so an unexpected success still needs a return value. No test
    // here expects invalid_credentials, which makes the caller's comparison fail as well.
    return session ? ApiError::invalid_credentials() : session.error();
  }
};

// Only status 403 with a single "error" member of exactly this text asks for a reset; other
// members may stand beside it. Another letter case, status 401, text after the JSON, another
// member name or a repeated "error" all fall back to an invalid session.
TEST_F(ApiErrorBodyTest, PasswordResetOnlyFromAnExact403Body) {
  EXPECT_EQ(outcome_of(Answer::json(403, R"({"error":"password_reset_required","detail":"x"})")),
            ApiError::password_reset_required());
  EXPECT_EQ(outcome_of(Answer::json(403, R"({"error":"Password_Reset_Required"})")),
            ApiError::retained_session_invalid());
  EXPECT_EQ(outcome_of(Answer::json(401, R"({"error":"password_reset_required"})")),
            ApiError::retained_session_invalid());
  EXPECT_EQ(outcome_of(Answer::json(403, R"({"error":"password_reset_required"} x)")),
            ApiError::retained_session_invalid());
  EXPECT_EQ(outcome_of(Answer::json(403, R"({"detail":"password_reset_required"})")),
            ApiError::retained_session_invalid());
  EXPECT_EQ(outcome_of(Answer::json(403, R"({"error":"password_reset_required","error":"x"})")),
            ApiError::retained_session_invalid());
}

TEST_F(ApiErrorBodyTest, SizeBound) {
  const std::string core = R"({"error":"password_reset_required"})";
  // Pads with trailing spaces, which leave the JSON valid: `core` has 35 bytes, so a total of 4096
  // adds 4061. The total must not be below 35, because the unsigned subtraction would wrap.
  auto padded = [&core](std::size_t total) { return core + std::string(total - core.size(), ' '); };
  // The bound is inclusive: a body of exactly 4096 bytes is still read and understood.
  EXPECT_EQ(outcome_of(Answer::json(403, padded(4096))), ApiError::password_reset_required());
  // Declared 4097: not read at all.
  EXPECT_EQ(outcome_of(Answer::json(403, padded(4097))), ApiError::retained_session_invalid());
  // Declared as the largest length there is, and the body held back on an open connection: the
  // answer comes without waiting for a byte of it.
  Answer largest = Answer::json(403, core);
  // This value still fits 64 bits, so it is a real length far over the bound and not an unreadable
  // header. Waiting for the body would hang, as its gate is not opened here.
  largest.content_length = "18446744073709551615";
  largest.body_gate = "never";
  EXPECT_EQ(outcome_of(largest), ApiError::retained_session_invalid());
  // No declared length, growing past 4096 bytes.
  Answer chunked = Answer::json(403, padded(5000));
  // A chunked answer declares no length, so the bound can only act while reading: four pieces
  // bring 4000 bytes, and the fifth crosses 4096.
  chunked.mode = Answer::BodyMode::Chunked;
  chunked.piece_size = 1000;
  EXPECT_EQ(outcome_of(chunked), ApiError::retained_session_invalid());
  // A missing length is no reason to refuse by itself; a short chunked body is read like a
  // declared one.
  Answer small_chunked = Answer::json(403, core);
  small_chunked.mode = Answer::BodyMode::Chunked;
  EXPECT_EQ(outcome_of(small_chunked), ApiError::password_reset_required());
  // A body cut off midway.
  Answer cut = Answer::json(403, core);
  // The status 403 has already arrived, so losing the body costs only the detail: the outcome is
  // an invalid session and not Unavailable.
  cut.mode = Answer::BodyMode::CutOff;
  cut.cut_after = 5;
  EXPECT_EQ(outcome_of(cut), ApiError::retained_session_invalid());
}

}  // namespace
}  // namespace qelvo::api::testing
