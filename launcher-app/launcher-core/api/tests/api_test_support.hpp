// Shared pieces of the API tests: one local HTTPS service per suite, a client that trusts it, the
// secrets the suite uses, and the record of every error text the suite produced (scanned for
// secrets when the test program ends).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/url/url.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::api::testing {

using test_service::Answer;
using test_service::TestService;

// The secrets of this run: fresh for every test program.
struct Secrets {
  std::string password;
  std::string access_token;
  std::string refresh_token;
  std::string new_access_token;
  std::string new_refresh_token;
  std::string ticket;
};

inline std::string random_hex64(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(64, '0');
  for (char& c : s) c = kHex[rng() & 15];
  return s;
}

inline const Secrets& secrets() {
  static const Secrets s = [] {
    std::mt19937_64 rng(std::random_device{}());
    Secrets out;
    out.password = "pw-" + random_hex64(rng).substr(0, 20) + "-\"quoted\"-\u00e9";
    out.access_token = random_hex64(rng);
    out.refresh_token = random_hex64(rng);
    out.new_access_token = random_hex64(rng);
    out.new_refresh_token = random_hex64(rng);
    out.ticket = random_hex64(rng);
    return out;
  }();
  return s;
}

// Every error text and log line the suite produced.
inline std::vector<std::string>& produced_texts() {
  static std::vector<std::string> texts;
  return texts;
}
inline std::mutex& produced_mutex() {
  static std::mutex m;
  return m;
}
inline std::string record_text(std::string text) {
  std::lock_guard<std::mutex> lock(produced_mutex());
  produced_texts().push_back(text);
  return text;
}
// The display text of an error, recorded for the secret scan.
inline std::string text_of(const ApiError& e) { return record_text(e.text()); }

inline std::string rfc3339_from_now(std::chrono::seconds offset) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

inline std::string session_json_expiring(const std::string& access, const std::string& refresh,
                                         const std::string& access_expiry,
                                         const std::string& refresh_expiry,
                                         const std::string& username = "player") {
  return "{\"username\":\"" + username + "\",\"accessToken\":\"" + access +
         "\",\"refreshToken\":\"" + refresh + "\",\"accessTokenExpiresAt\":\"" + access_expiry +
         "\",\"refreshTokenExpiresAt\":\"" + refresh_expiry + "\"}";
}
inline std::string session_json(const std::string& access, const std::string& refresh,
                                const std::string& username = "player") {
  return session_json_expiring(access, refresh, rfc3339_from_now(std::chrono::hours(1)),
                               rfc3339_from_now(std::chrono::hours(24 * 30)), username);
}

inline std::string ticket_json(const std::string& user, const std::string& ticket,
                               const std::string& expires) {
  return "{\"username\":\"" + user + "\",\"ticket\":\"" + ticket + "\",\"expiresAt\":\"" + expires +
         "\"}";
}

// Time-outs short enough for tests; `trusted_roots` is the client's whole root set (PEM).
inline ApiClientOptions fast_options(std::string trusted_roots) {
  ApiClientOptions o;
  o.trusted_roots = std::move(trusted_roots);
  o.connect_timeout = std::chrono::milliseconds(3000);
  o.json_total_timeout = std::chrono::milliseconds(1500);
  o.transfer_read_timeout = std::chrono::milliseconds(1200);
  return o;
}

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new TestService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    service_->clear_routes();
    service_->clear_requests();
  }

  static TestService& service() { return *service_; }

  static ApiClient make_client(std::string base = "") {
    auto parsed = url::parse(base.empty() ? service_->base_url() : base);
    EXPECT_TRUE(parsed);
    auto client = new_api_client(std::move(parsed).value(), fast_options(service_->ca_pem()));
    EXPECT_TRUE(client) << (client ? "" : client.error().text());
    return std::move(client).value();
  }

  // A client whose whole request may take 30 s, as in use, so that no answer depends on speed.
  static ApiClient patient_client() {
    ApiClientOptions options = fast_options(service_->ca_pem());
    options.json_total_timeout = std::chrono::seconds(30);
    auto client = new_api_client(url::parse(service_->base_url()).value(), std::move(options));
    EXPECT_TRUE(client);
    return std::move(client).value();
  }

  // A client for a port where nothing listens (it was free a moment ago).
  static ApiClient closed_port_client() {
    int port;
    {
      TestService closed;
      port = closed.port();
    }
    return make_client("https://127.0.0.1:" + std::to_string(port) + "/");
  }

  inline static TestService* service_ = nullptr;
};

}  // namespace qelvo::api::testing
