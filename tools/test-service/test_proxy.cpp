#include "test_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qelvo::test_service {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test proxy: " + what); }

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A listening TCP socket on 127.0.0.1 at a port the system picks; its port in `port`.
int loopback_listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("cannot make a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    fail("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A port that was free a moment ago.
int free_port() {
  int port = 0;
  ::close(loopback_listener(port));
  return port;
}

}  // namespace

// ---- TinyProxy ---------------------------------------------------------------------------------

TinyProxy::TinyProxy(int allowed_port) {
  std::string pattern = std::filesystem::temp_directory_path() / "qelvo-test-proxy-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
  dir_ = pattern;
  // Another process may take the port between its choice and tinyproxy's bind: tinyproxy then
  // ends, and another port is tried.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (start_once(allowed_port)) return;
  }
  const std::string output = read_text(dir_ / "tinyproxy.out") + log();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  fail("tinyproxy did not start (it comes with scripts/setup): " + output);
}

TinyProxy::~TinyProxy() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const { return read_text(dir_ / "tinyproxy.log"); }

std::size_t TinyProxy::tunnels_to(int port) const {
  const std::string wanted = ": CONNECT 127.0.0.1:" + std::to_string(port) + " ";
  std::istringstream lines(log());
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(wanted) != std::string::npos) ++count;
  }
  return count;
}

bool TinyProxy::start_once(int allowed_port) {
  port_ = free_port();
  const std::filesystem::path config = dir_ / "tinyproxy.conf";
  const std::filesystem::path log_file = dir_ / "tinyproxy.log";
  std::filesystem::remove(log_file);
  {
    std::ofstream out(config);
    out << "Port " << port_ << "\n"
        << "Listen 127.0.0.1\n"
        << "Allow 127.0.0.1\n"
        << "ConnectPort " << allowed_port << "\n"
        << "LogFile \"" << log_file.string() << "\"\n"
        << "LogLevel Info\n"
        << "MaxClients 100\n"
        << "Timeout 600\n"
        << "DisableViaHeader Yes\n";
    if (!out) fail("cannot write " + config.string());
  }
  const std::string output = (dir_ / "tinyproxy.out").string();
  const int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || null_fd < 0) fail("cannot open the output of tinyproxy");
  const std::string config_text = config.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The proxy ends with the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    const char* argv[] = {"tinyproxy", "-d", "-c", config_text.c_str(), nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(null_fd);
  if (pid < 0) fail("cannot fork");
  pid_ = pid;
  // tinyproxy logs that it accepts connections once it listens; it ends when it cannot.
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    if (log().find("Accepting connections") != std::string::npos) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop();
  return false;
}

void TinyProxy::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// ---- RefusingProxy -----------------------------------------------------------------------------

std::string RefusingProxy::name(Refusal refusal) {
  switch (refusal) {
    case Refusal::Forbidden:
      return "Forbidden";
    case Refusal::AuthenticationRequired:
      return "AuthenticationRequired";
    case Refusal::Closed:
      break;
  }
  return "Closed";
}

RefusingProxy::RefusingProxy(Refusal refusal) : refusal_(refusal) {
  listener_ = loopback_listener(port_);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(listener_);
    fail("cannot make a pipe");
  }
  thread_ = std::thread([this] { serve(); });
}

RefusingProxy::~RefusingProxy() {
  const char stop = 's';
  (void)!::write(stop_pipe_[1], &stop, 1);
  thread_.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string RefusingProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RefusingProxy::serve() {
  // Waits for `fd` to be readable; false once the proxy is stopping.
  auto readable = [this](int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int ready;
    while ((ready = ::poll(fds, 2, -1)) < 0 && errno == EINTR) {
    }
    return ready > 0 && (fds[1].revents & POLLIN) == 0;
  };
  while (readable(listener_)) {
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // The request head, up to its blank line (at most 64 KiB).
    std::string head;
    bool complete = false;
    while (!complete && head.size() < 65536 && readable(conn)) {
      char buf[4096];
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
      complete = head.find("\r\n\r\n") != std::string::npos;
    }
    if (complete) {
      ++requests_;
      std::string answer;
      switch (refusal_) {
        case Refusal::Forbidden: {
          const std::string body = R"({"error":"password_reset_required"})";
          answer = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
          break;
        }
        case Refusal::AuthenticationRequired:
          answer =
              "HTTP/1.1 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n";
          break;
        case Refusal::Closed:
          break;
      }
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(conn);
  }
}

// ---- ScopedProxyEnvironment --------------------------------------------------------------------

const std::vector<std::string>& ScopedProxyEnvironment::names() {
  static const std::vector<std::string> all = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                               "https_proxy", "ALL_PROXY",  "all_proxy",
                                               "NO_PROXY",    "no_proxy"};
  return all;
}

ScopedProxyEnvironment::ScopedProxyEnvironment(const std::map<std::string, std::string>& values) {
  for (const auto& entry : values) {
    if (std::find(names().begin(), names().end(), entry.first) == names().end()) {
      fail("not a proxy variable: " + entry.first);
    }
  }
  for (const std::string& name : names()) {
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    ::unsetenv(name.c_str());
  }
  for (const auto& [name, value] : values) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedProxyEnvironment::~ScopedProxyEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace qelvo::test_service
