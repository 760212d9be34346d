// qelvo-test-service: the local launcher-API service for the dev launcher and for tests run from
// outside the process. Serves HTTPS on 127.0.0.1 with a certificate made at start, signed by a
// given certificate authority (--ca-cert/--ca-key, e.g. the dev build's trust folder) or by one it
// makes itself in --trust-dir.
//
//   qelvo-test-service [--port N] [--ca-cert ca.pem --ca-key ca.key | --trust-dir DIR]
//                      [--routes routes.json]
//
// routes.json: {"routes": [{"method": "GET", "path": "/api/status", "status": 200,
//                           "headers": [["Content-Type", "application/json"]],
//                           "body": "...", "bodyFile": "file", "delayMs": 0, "ranges": false}]}
// Without --routes it answers the launcher's calls with a fixed healthy service: status available,
// any sign-in and refresh accepted with a fresh-looking session, sign-out, and play tickets.
#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test-service/test_service.hpp"

namespace {

using qelvo::test_service::Answer;
using qelvo::test_service::TestService;

std::string rfc3339_in(std::time_t seconds_from_now) {
  std::time_t t = std::time(nullptr) + seconds_from_now;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void default_routes(TestService& service) {
  const std::string token_a(64, 'a');
  const std::string token_b(64, 'b');
  nlohmann::json session = {{"username", "player"},
                            {"accessToken", token_a},
                            {"refreshToken", token_b},
                            {"accessTokenExpiresAt", rfc3339_in(24 * 3600)},
                            {"refreshTokenExpiresAt", rfc3339_in(30 * 24 * 3600)}};
  service.script("GET", "/api/status",
                 Answer::json(200, R"({"available":true,"gameAvailable":true,"message":null})"));
  service.script("POST", "/api/sessions", Answer::json(200, session.dump()));
  service.script("POST", "/api/sessions/refresh", Answer::json(200, session.dump()));
  Answer signed_out;
  signed_out.status = 204;
  service.script("DELETE", "/api/sessions/current", signed_out);
  nlohmann::json ticket = {
      {"username", "player"}, {"ticket", std::string(64, 'c')}, {"expiresAt", rfc3339_in(300)}};
  service.script("POST", "/api/launch-tickets", Answer::json(200, ticket.dump()));
}

void load_routes(TestService& service, const std::string& file) {
  nlohmann::json doc = nlohmann::json::parse(read_file(file));
  for (const auto& r : doc.at("routes")) {
    Answer a;
    a.status = r.value("status", 200);
    if (r.contains("headers")) {
      for (const auto& h : r.at("headers")) a.headers.emplace_back(h.at(0), h.at(1));
    }
    if (r.contains("bodyFile"))
      a.body = read_file(r.at("bodyFile"));
    else
      a.body = r.value("body", "");
    a.delay = std::chrono::milliseconds(r.value("delayMs", 0));
    a.ranges = r.value("ranges", false);
    service.script(r.value("method", "GET"), r.at("path").get<std::string>(), std::move(a));
  }
}

}  // namespace

int main(int argc, char** argv) {
  qelvo::test_service::ServiceOptions options;
  std::string routes;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--port")
        options.port = std::stoi(value());
      else if (arg == "--ca-cert")
        options.ca_cert_file = value();
      else if (arg == "--ca-key")
        options.ca_key_file = value();
      else if (arg == "--trust-dir")
        options.trust_dir = value();
      else if (arg == "--routes")
        routes = value();
      else
        throw std::runtime_error("unknown argument " + arg);
    } catch (const std::exception& e) {
      std::cerr << "qelvo-test-service: " << e.what() << "\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by the server's threads
  try {
    TestService service(options);
    if (routes.empty())
      default_routes(service);
    else
      load_routes(service, routes);
    std::cout << "listening on " << service.base_url() << "\n"
              << "certificate authority " << service.ca_file().string() << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
    service.stop();
  } catch (const std::exception& e) {
    std::cerr << "qelvo-test-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
