// qelvo-test-service: the local launcher-API service for the dev launcher and for tests run from
// outside the process. Serves HTTPS on 127.0.0.1 with a certificate made at start, signed by a
// given certificate authority (--ca-cert/--ca-key, e.g. the dev build's trust folder) or by one it
// makes itself in --trust-dir.
//
//   qelvo-test-service [--port N] [--ca-cert ca.pem --ca-key ca.key | --trust-dir DIR]
//                      [--routes routes.json]
//                      [--release DIR] [--update DIR] [--account USER:PASSWORD]...
//                      [--site-pages]
//
// routes.json: {"routes": [{"method": "GET", "path": "/api/status", "status": 200,
//                           "headers": [["Content-Type", "application/json"]],
//                           "body": "...", "bodyFile": "file", "delayMs": 0, "ranges": false,
//                           "times": 0}],
//               "faults": [{"method": "GET", "path": "/content/assets/*", "status": 503,
//                           "delayMs": 0, "cutAfter": 100, "pieceSize": 16384,
//                           "pieceDelayMs": 0, "ignoreRange": false, "times": 1}]}
// Release mode (--release, --update, --account): the launcher API answered from a release
// builder's output folders with the given accounts (see test_service.hpp); SIGHUP reloads the
// folders, so a new release can be put in place while it runs. Scripted routes still come first.
// Without any of these it answers the launcher's calls with a fixed healthy service: status
// available, any sign-in and refresh accepted with a fresh-looking session, sign-out, and play
// tickets.
// --site-pages: the web site's pages that the launcher's links open answer with a short page of
// their own, saying that they stand in for the service's web site.
#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "test-service/test_service.hpp"

namespace {

using qelvo::test_service::Account;
using qelvo::test_service::Answer;
using qelvo::test_service::Fault;
using qelvo::test_service::ReleaseSite;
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

void site_pages(TestService& service) {
  const std::pair<const char*, const char*> pages[] = {
      {"/guide/", "Player guide"},
      {"/guide/troubleshooting/", "Troubleshooting: unsupported clients"},
      {"/account/register", "Create an account"},
      {"/account/required-password-reset", "Reset your password"},
  };
  for (const auto& [path, title] : pages) {
    const std::string page = std::string("<!doctype html><meta charset=\"utf-8\"><title>") + title +
                             "</title><h1>" + title +
                             "</h1><p>The local demo service stands in for this page of the "
                             "Velmoran Corvane web site.</p>\n";
    service.script("GET", path, Answer::bytes(page, "text/html; charset=utf-8"));
  }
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
    a.times = r.value("times", 0u);
    service.script(r.value("method", "GET"), r.at("path").get<std::string>(), std::move(a));
  }
  for (const auto& r : doc.value("faults", nlohmann::json::array())) {
    Fault f;
    if (r.contains("status")) f.status = r.at("status").get<int>();
    f.delay = std::chrono::milliseconds(r.value("delayMs", 0));
    if (r.contains("cutAfter")) f.cut_after = r.at("cutAfter").get<std::size_t>();
    f.piece_size = r.value("pieceSize", std::size_t{16384});
    f.piece_delay = std::chrono::milliseconds(r.value("pieceDelayMs", 0));
    f.ignore_range = r.value("ignoreRange", false);
    f.times = r.value("times", 0u);
    service.fault(r.value("method", "GET"), r.at("path").get<std::string>(), f);
  }
}

Account parse_account(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) {
    throw std::runtime_error("--account wants USER:PASSWORD");
  }
  return Account{text.substr(0, colon), text.substr(colon + 1), false};
}

}  // namespace

int main(int argc, char** argv) {
  qelvo::test_service::ServiceOptions options;
  std::string routes;
  ReleaseSite site;
  std::vector<Account> accounts;
  bool with_site_pages = false;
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
      else if (arg == "--release")
        site.content_dir = value();
      else if (arg == "--update")
        site.update_dir = value();
      else if (arg == "--account")
        accounts.push_back(parse_account(value()));
      else if (arg == "--site-pages")
        with_site_pages = true;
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
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by the server's threads
  try {
    TestService service(options);
    const bool release_mode =
        !site.content_dir.empty() || !site.update_dir.empty() || !accounts.empty();
    if (release_mode) {
      service.serve_release(site);
      for (auto& a : accounts) service.add_account(std::move(a));
    }
    if (!routes.empty())
      load_routes(service, routes);
    else if (!release_mode)
      default_routes(service);
    if (with_site_pages) site_pages(service);
    std::cout << "listening on " << service.base_url() << "\n"
              << "certificate authority " << service.ca_file().string() << std::endl;
    for (;;) {
      int sig = 0;
      sigwait(&signals, &sig);
      if (sig != SIGHUP) break;
      try {
        service.serve_release(site);
        std::cout << "reloaded the release folders" << std::endl;
      } catch (const std::exception& e) {
        std::cerr << "qelvo-test-service: " << e.what() << "\n";
      }
    }
    service.stop();
  } catch (const std::exception& e) {
    std::cerr << "qelvo-test-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
