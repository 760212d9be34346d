// Proxies in front of the local service for tests, and the proxy variables of the process.
//
// TinyProxy: Debian's tinyproxy, started as a child on 127.0.0.1 at a free port with a
// configuration of its own in a scratch folder: clients from 127.0.0.1 only, tunnels (CONNECT) only
// to the one port given, in the foreground, its log kept so that a test can count the tunnels it
// was asked for. It runs as the user the test runs as (no User or Group line: as root it stays
// root). Stopped, and its folder removed, when dropped.
//
// RefusingProxy: a proxy of its own that answers every tunnel request with a refusal (403 with a
// JSON error body, 407 asking for credentials) or closes the connection without an answer; it
// counts the requests it read in full before answering.
//
// ScopedProxyEnvironment: sets the proxy variables of this process (every other spelling unset)
// and restores all of them when dropped. The HTTP client reads them at each transfer, so a test
// that sets them runs no other requests on other threads meanwhile.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qelvo::test_service {

class TinyProxy {
 public:
  // Throws std::runtime_error when tinyproxy cannot be started (not installed, no free port).
  explicit TinyProxy(int allowed_port);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The tunnels to 127.0.0.1:`port` asked of it so far. tinyproxy writes a request to its log
  // before it opens the tunnel, so every request answered through it is counted.
  std::size_t tunnels_to(int port) const;
  // Its log so far, for a failing test's message.
  std::string log() const;

 private:
  bool start_once(int allowed_port);
  void stop();
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class RefusingProxy {
 public:
  enum class Refusal {
    Forbidden,               // 403 with {"error":"password_reset_required"} and its length
    AuthenticationRequired,  // 407 with Proxy-Authenticate and an empty body
    Closed,                  // the connection closed without an answer
  };
  // Every refusal, in the order above.
  static std::vector<Refusal> all() {
    return {Refusal::Forbidden, Refusal::AuthenticationRequired, Refusal::Closed};
  }
  // "Forbidden", "AuthenticationRequired", "Closed": for test names.
  static std::string name(Refusal refusal);

  explicit RefusingProxy(Refusal refusal);
  ~RefusingProxy();
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  std::string url() const;
  // The requests read in full so far (each is counted before it is answered).
  std::size_t requests() const { return requests_.load(); }

 private:
  void serve();
  Refusal refusal_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

// Test names and messages show a refusal by its name.
inline void PrintTo(RefusingProxy::Refusal refusal, std::ostream* out) {
  *out << RefusingProxy::name(refusal);
}

class ScopedProxyEnvironment {
 public:
  // Every proxy variable in both spellings: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY.
  static const std::vector<std::string>& names();

  // Sets `values` (names from names()) and unsets every other proxy variable.
  explicit ScopedProxyEnvironment(const std::map<std::string, std::string>& values);
  ~ScopedProxyEnvironment();
  ScopedProxyEnvironment(const ScopedProxyEnvironment&) = delete;
  ScopedProxyEnvironment& operator=(const ScopedProxyEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qelvo::test_service
