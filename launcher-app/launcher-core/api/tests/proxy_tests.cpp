// The API requests through a real proxy (tinyproxy, which tunnels each HTTPS connection with
// CONNECT), the proxy variables that route them through it or around it, and proxies that refuse
// the tunnel. The proxy variables are set in this process for one test at a time.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "launcher-core/api/play_ticket.hpp"
#include "launcher-core/api/service_status.hpp"
#include "launcher-core/api/sessions.hpp"
#include "launcher-core/api/signed_files.hpp"
#include "platform/base/sha256.hpp"
#include "test-service/test_proxy.hpp"

namespace qelvo::api::testing {
namespace {

using test_service::RefusingProxy;
using test_service::ScopedProxyEnvironment;
using test_service::TinyProxy;

// One kind of request: its route, the service's answer to it, and the call ("ok" or the error's
// text).
struct RequestKind {
  std::string name;
  ApiOperation operation;
  std::string method;
  std::string path;
  std::function<Answer()> answer;
  std::function<std::string(const ApiClient&)> call;
  // The kind's row through a good proxy only guards the route: it passes as well without the
  // client's handling of the tunnel (the proxy's own answer to it kept from the request's rules,
  // a refused tunnel a connection that could not be made). Only the kind's refused-tunnel row
  // tells the two apart.
  bool good_proxy_row_is_a_guard = false;
};

// Test names and messages show a kind by its name.
void PrintTo(const RequestKind& kind, std::ostream* out) { *out << kind.name; }

template <typename T>
std::string outcome_of(const Result<T, ApiError>& result) {
  return result ? "ok" : text_of(result.error());
}

Answer signed_answer(const std::string& bytes, const std::string& type) {
  Answer a = Answer::bytes(bytes, type);
  a.headers.emplace_back("ETag", "\"sha256-" + sha256::hex_of(bytes).value() + "\"");
  return a;
}

RequestKind signed_file_kind(const std::string& name, const SignedFileSpec& spec, bool with_token) {
  const std::string bytes = spec.content_type == "application/json" ? R"({"schema":2})" : "sig";
  return RequestKind{
      name,
      spec.operation,
      "GET",
      std::string(spec.path),
      [=] { return signed_answer(bytes, std::string(spec.content_type)); },
      [=](const ApiClient& client) -> std::string {
        const std::string url = api_endpoint_url(client.base_url(), spec.path)->serialized;
        auto r = with_token
                     ? get_signed_file_with_token(client, url, SecretString(secrets().access_token),
                                                  spec.content_type, spec.size_limit,
                                                  spec.absent_allowed, spec.operation)
                     : get_signed_file(client, url, spec.content_type, spec.size_limit,
                                       spec.absent_allowed, spec.operation);
        if (!r) return text_of(r.error());
        return *r == bytes ? "ok" : "other bytes";
      }};
}

std::vector<RequestKind> request_kinds() {
  const std::string session = session_json(secrets().access_token, secrets().refresh_token);
  return {
      {"Status", ApiOperation::LoginStatus, "GET", "/api/status",
       [] { return Answer::json(200, R"({"available":true,"gameAvailable":true})"); },
       [](const ApiClient& client) { return outcome_of(request_launcher_status(client)); }, true},
      {"SignIn", ApiOperation::LoginSession, "POST", "/api/sessions",
       [=] { return Answer::json(200, session); },
       [](const ApiClient& client) {
         return outcome_of(sign_in_request(client, "player", SecretString(secrets().password)));
       },
       true},
      {"Refresh", ApiOperation::LoginSessionRefresh, "POST", "/api/sessions/refresh",
       [=] { return Answer::json(200, session); },
       [](const ApiClient& client) {
         return outcome_of(refresh_session_request(client, SecretString(secrets().refresh_token)));
       },
       true},
      {"SignOut", ApiOperation::LoginCurrentSession, "DELETE", "/api/sessions/current",
       [] { return Answer::json(200, "{}"); },
       [](const ApiClient& client) {
         auto done = sign_out_request(client, SecretString(secrets().access_token));
         return done ? std::string("ok") : text_of(done.error());
       }},
      {"Ticket", ApiOperation::LoginPlayTicket, "POST", "/api/launch-tickets",
       [] {
         return Answer::json(200, ticket_json("player", secrets().ticket,
                                              rfc3339_from_now(std::chrono::seconds(60))));
       },
       [](const ApiClient& client) {
         return outcome_of(play_ticket_request(client, SecretString(secrets().access_token)));
       },
       true},
      signed_file_kind("ContentManifest", kContentManifestFile, true),
      signed_file_kind("ContentSignature", kContentSignatureFile, true),
      signed_file_kind("UpdateManifest", kUpdateManifestFile, false),
      signed_file_kind("UpdateSignature", kUpdateSignatureFile, false),
  };
}

class ApiProxyTest : public ServiceTest, public ::testing::WithParamInterface<RequestKind> {};

// Each request opens a tunnel of its own (a fresh client), then a second one goes over the
// connection kept open: both are answered by the service, through the proxy. The rows of the kinds
// whose good-proxy row only guards the route end in "_Guard".
TEST_P(ApiProxyTest, EveryKindOfRequestGoesThroughTheProxy) {
  const RequestKind& kind = GetParam();
  TinyProxy proxy(service().port());
  ScopedProxyEnvironment env({{"HTTPS_PROXY", proxy.url()}});
  service().script(kind.method, kind.path, kind.answer());
  ApiClient client = patient_client();
  EXPECT_EQ(kind.call(client), "ok");
  EXPECT_EQ(proxy.tunnels_to(service().port()), 1u) << proxy.log();
  EXPECT_EQ(kind.call(client), "ok");
  EXPECT_GE(proxy.tunnels_to(service().port()), 1u);
  EXPECT_EQ(service().requests_to(kind.method, kind.path).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Requests, ApiProxyTest, ::testing::ValuesIn(request_kinds()),
                         [](const auto& info) {
                           return info.param.name +
                                  (info.param.good_proxy_row_is_a_guard ? "_Guard" : "");
                         });

class ApiRefusedTunnelTest : public ServiceTest,
                             public ::testing::WithParamInterface<RequestKind> {};

// A proxy that refuses the tunnel is a connection that could not be made: the refusal never
// reaches the request's own rules as the service's answer (a 403 with a password-reset body
// would otherwise read as the account's state), and the service sees nothing.
TEST_P(ApiRefusedTunnelTest, ARefusedTunnelIsAFailedConnection) {
  const RequestKind& kind = GetParam();
  for (auto refusal : RefusingProxy::all()) {
    SCOPED_TRACE(RefusingProxy::name(refusal));
    RefusingProxy proxy(refusal);
    ScopedProxyEnvironment env({{"HTTPS_PROXY", proxy.url()}});
    service().clear_requests();
    service().script(kind.method, kind.path, kind.answer());
    EXPECT_EQ(kind.call(patient_client()), std::string(api_operation_name(kind.operation)) +
                                               " is unavailable (connection failed; attempts: 1)");
    EXPECT_EQ(proxy.requests(), 1u);
    EXPECT_TRUE(service().requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, ApiRefusedTunnelTest, ::testing::ValuesIn(request_kinds()),
                         [](const auto& info) { return info.param.name; });

// Which variables route the service's requests (all of them HTTPS) through the proxy: the HTTPS
// and the catch-all variable in either spelling; the HTTP variable names the proxy for plain
// HTTP only; a no-proxy list that names the service's host, or "*", sends them direct.
struct Routing {
  std::string name;
  std::map<std::string, std::string> variables;  // "PROXY" stands for the proxy's URL
  bool through_proxy;
};

void PrintTo(const Routing& routing, std::ostream* out) { *out << routing.name; }

class ApiProxyRoutingTest : public ServiceTest, public ::testing::WithParamInterface<Routing> {};

TEST_P(ApiProxyRoutingTest, TheVariablesDecideTheRoute) {
  TinyProxy proxy(service().port());
  std::map<std::string, std::string> variables = GetParam().variables;
  for (auto& [name, value] : variables) {
    if (value == "PROXY") value = proxy.url();
  }
  ScopedProxyEnvironment env(variables);
  const RequestKind manifest = signed_file_kind("ContentManifest", kContentManifestFile, true);
  service().script(manifest.method, manifest.path, manifest.answer());
  EXPECT_EQ(manifest.call(patient_client()), "ok");
  EXPECT_EQ(service().requests_to(manifest.method, manifest.path).size(), 1u);
  EXPECT_EQ(proxy.tunnels_to(service().port()), GetParam().through_proxy ? 1u : 0u) << proxy.log();
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ApiProxyRoutingTest,
    ::testing::Values(Routing{"NoVariable", {}, false},
                      Routing{"HttpsUpper", {{"HTTPS_PROXY", "PROXY"}}, true},
                      Routing{"HttpsLower", {{"https_proxy", "PROXY"}}, true},
                      Routing{"AllUpper", {{"ALL_PROXY", "PROXY"}}, true},
                      Routing{"AllLower", {{"all_proxy", "PROXY"}}, true},
                      Routing{"HttpUpperIsForPlainHttp", {{"HTTP_PROXY", "PROXY"}}, false},
                      Routing{"HttpLowerIsForPlainHttp", {{"http_proxy", "PROXY"}}, false},
                      Routing{"NoProxyUpperNamesTheService",
                              {{"HTTPS_PROXY", "PROXY"}, {"NO_PROXY", "127.0.0.1"}},
                              false},
                      Routing{"NoProxyLowerNamesTheService",
                              {{"https_proxy", "PROXY"}, {"no_proxy", "127.0.0.1"}},
                              false},
                      Routing{"NoProxyNamesTheServiceBesideOthers",
                              {{"ALL_PROXY", "PROXY"}, {"NO_PROXY", "example.invalid,127.0.0.1"}},
                              false},
                      Routing{"NoProxyStar", {{"HTTPS_PROXY", "PROXY"}, {"NO_PROXY", "*"}}, false},
                      Routing{"NoProxyNamesAnotherHost",
                              {{"HTTPS_PROXY", "PROXY"}, {"NO_PROXY", "example.invalid"}},
                              true}),
    [](const auto& info) { return info.param.name; });

// Below the API's rules: the response sink is handed the service's head only, never the proxy's
// answer to the tunnel request.
class HeadRecorder final : public ResponseSink {
 public:
  bool on_head(const ResponseHead& head) override {
    statuses.push_back(head.status);
    return true;
  }
  bool on_body(std::string_view) override { return true; }
  std::vector<std::uint16_t> statuses;
};

class ApiProxyHeadTest : public ServiceTest {};

TEST_F(ApiProxyHeadTest, TheSinkSeesOnlyTheServicesHead) {
  TinyProxy proxy(service().port());
  ScopedProxyEnvironment env({{"HTTPS_PROXY", proxy.url()}});
  Answer teapot = Answer::json(418, "{}");
  service().script("GET", "/api/status", teapot);
  ApiClient client = patient_client();
  HttpRequest request;
  request.url = service().url("/api/status");
  HeadRecorder recorder;
  auto sent = client.json_client().send(request, recorder);
  ASSERT_TRUE(sent) << sent.error().description();
  EXPECT_EQ(recorder.statuses, std::vector<std::uint16_t>{418});
  EXPECT_EQ(proxy.tunnels_to(service().port()), 1u) << proxy.log();
}

}  // namespace
}  // namespace qelvo::api::testing
