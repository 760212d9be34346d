#include "launcher-core/api/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <exception>
#include <mutex>

#include "launcher-core/api/api_error.hpp"
#include "launcher-core/api/text_rules.hpp"
#include "platform/base/ascii.hpp"

namespace qelvo::api {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_connect_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// A transfer that opened a connection whose TLS session with the server was never set up, and
// that failed reading or writing on it, could not establish the connection: that is a proxy that
// refused the tunnel (any answer but 2xx to CONNECT, which is no answer of the server) or closed
// it before answering. Without a proxy the same failures end in a TLS handshake error.
bool tunnel_not_established(CURL* c, CURLcode rc) {
  if (rc != CURLE_RECV_ERROR && rc != CURLE_SEND_ERROR && rc != CURLE_GOT_NOTHING) return false;
  long connects = 0;
  curl_off_t tls_done = 0;
  return curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0 &&
         curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &tls_done) == CURLE_OK &&
         tls_done == 0;
}

using Clock = std::chrono::steady_clock;

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  ResponseSink* sink = nullptr;
  const HttpRequest* request = nullptr;
  std::chrono::milliseconds read_timeout{0};
  ResponseHead head;
  bool in_head = false;
  bool head_delivered = false;
  bool stopped_by_sink = false;
  bool read_timed_out = false;
  bool cancelled = false;
  Clock::time_point last_activity = Clock::now();
  // An exception that the sink (or the head's bookkeeping) threw inside a libcurl callback: it
  // stopped the transfer and is thrown again once libcurl has returned.
  std::exception_ptr escaped;
};

// Runs a callback's body so that no exception crosses libcurl: one that escapes it is kept in the
// transfer, and the callback answers `stop`, which ends the transfer.
template <typename F>
size_t guarded(Transfer* t, size_t stop, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    t->escaped = std::current_exception();
    return stop;
  }
}

bool parse_status_line(std::string_view line, std::uint16_t& status) {
  // "HTTP/1.1 200 OK"
  if (line.substr(0, 5) != "HTTP/") return false;
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return false;
  unsigned value = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  status = static_cast<std::uint16_t>(value);
  return true;
}

size_t header_line(Transfer* t, char* data, size_t n) {
  t->last_activity = Clock::now();
  std::string_view line(data, n);
  std::uint16_t status = 0;
  if (parse_status_line(line, status)) {
    t->head = ResponseHead{};
    t->head.status = status;
    t->in_head = true;
    return n;
  }
  if (!t->in_head) return n;
  std::string_view content = trim_blanks(line);
  if (content.empty()) {
    t->in_head = false;
    if (t->head.status < 200) return n;  // an interim answer; the real head follows
    t->head_delivered = true;
    if (!t->sink->on_head(t->head)) {
      t->stopped_by_sink = true;
      return 0;
    }
    return n;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  t->head.headers.push_back(HttpHeader{std::string(trim_blanks(content.substr(0, colon))),
                                       std::string(trim_blanks(content.substr(colon + 1)))});
  return n;
}

size_t body_piece(Transfer* t, char* data, size_t n) {
  t->last_activity = Clock::now();
  if (!t->head_delivered) {
    // libcurl always completes the head first; be safe anyway.
    t->head_delivered = true;
    if (!t->sink->on_head(t->head)) {
      t->stopped_by_sink = true;
      return 0;
    }
  }
  if (n == 0) return 0;
  if (!t->sink->on_body(std::string_view(data, n))) {
    t->stopped_by_sink = true;
    return 0;
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, 0, [&] { return header_line(t, data, size * count); });
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, 0, [&] { return body_piece(t, data, size * count); });
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel != nullptr && t->request->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  if (t->read_timeout.count() > 0 && Clock::now() - t->last_activity > t->read_timeout) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

// Every descriptor of the launcher is close-on-exec, the connections' sockets included.
curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The root set is the only trust: libcurl's built-in bundle file and folder (the system's store)
// are cleared for the server and for an HTTPS proxy alike, and the set is handed over from memory.
// libcurl keeps a pointer to the set (no copy); the client's options outlive its handles. An empty
// set loads no certificate, and libcurl then fails every handshake instead of falling back.
template <typename Opt>
void set_trust(CURL* c, const std::string& roots, Opt& opt) {
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  opt(curl_easy_setopt(c, CURLOPT_CAINFO, static_cast<char*>(nullptr)));
  opt(curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
  opt(curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob));
  opt(curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr)));
  opt(curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr)));
  opt(curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &blob));
  opt(curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, 0L));
  opt(curl_easy_setopt(c, CURLOPT_PROXY_SSL_OPTIONS, 0L));
}

}  // namespace

std::string HttpFailure::description() const {
  std::string text;
  switch (kind) {
    case Kind::Builder:
      text = "builder error";
      break;
    case Kind::Request:
      text = "error sending request";
      break;
    case Kind::Redirect:
      text = "error following redirect";
      break;
    case Kind::Status:
      text = (status >= 400 && status <= 499) ? "HTTP status client error"
                                              : "HTTP status server error";
      text += " (" + format_http_status(status) + ")";
      break;
    case Kind::Body:
      text = "request or response body error";
      break;
    case Kind::Decode:
      text = "error decoding response body";
      break;
    case Kind::Upgrade:
      text = "error upgrading connection";
      break;
  }
  if (!url.empty()) text += " for url (" + url + ")";
  return text;
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii::iequal(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> ResponseHead::headers_named(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers)
    if (ascii::iequal(h.name, name)) out.emplace_back(h.value);
  return out;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto values = headers_named("Content-Length");
  if (values.size() != 1 || values[0].empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : values[0]) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10u, &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// The client's connection pool: idle libcurl handles, each keeping its live connections between
// transfers (a handle is used by one transfer at a time; libcurl's shared connection cache is not
// safe across threads in this version). Name lookups are shared through a share object with locks.
// TLS sessions are not: with this libcurl and OpenSSL a shared live session is read by one
// transfer while another frees it, so each handle keeps the sessions of its own connections.
struct HttpClient::Pool {
  static constexpr std::size_t kMaxIdle = 4;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  CURL* take() {
    {
      std::lock_guard<std::mutex> guard(idle_mutex);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        curl_easy_reset(c);  // options go; live connections stay
        return c;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* c) {
    {
      std::lock_guard<std::mutex> guard(idle_mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }

  ~Pool() {
    for (CURL* c : idle) curl_easy_cleanup(c);
    if (share != nullptr) curl_share_cleanup(share);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<const HttpClient>, HttpFailure> HttpClient::create(
    HttpClientOptions options) {
  global_init();
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  client->pool_ = std::make_unique<Pool>();
  Pool& pool = *client->pool_;
  pool.share = curl_share_init();
  if (pool.share == nullptr) return err(HttpFailure{HttpFailure::Kind::Builder});
  bool ok = curl_share_setopt(pool.share, CURLSHOPT_LOCKFUNC, &Pool::lock) == CURLSHE_OK &&
            curl_share_setopt(pool.share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock) == CURLSHE_OK &&
            curl_share_setopt(pool.share, CURLSHOPT_USERDATA, &pool) == CURLSHE_OK &&
            curl_share_setopt(pool.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ok) return err(HttpFailure{HttpFailure::Kind::Builder});
  return std::shared_ptr<const HttpClient>(std::move(client));
}

Result<SendOutcome, HttpFailure> HttpClient::send(const HttpRequest& request,
                                                  ResponseSink& sink) const {
  HttpFailure failure;
  failure.url = request.url;
  struct Lease {
    Pool& pool;
    CURL* handle;
    ~Lease() {
      if (handle != nullptr) pool.give_back(handle);
    }
  } lease{*pool_, pool_->take()};
  if (lease.handle == nullptr) {
    failure.kind = HttpFailure::Kind::Builder;
    return err(std::move(failure));
  }
  CURL* c = lease.handle;

  // The header list points into the request's own (wiping) buffers; libcurl does not copy or free
  // a list given to it.
  std::vector<curl_slist> nodes;
  std::vector<std::string> fixed = {"Expect:"};
  if (!request.has_body) fixed.emplace_back("Content-Type:");
  nodes.reserve(fixed.size() + request.headers.size() + request.sensitive_headers.size());
  auto add = [&nodes](const char* text) {
    nodes.push_back(curl_slist{const_cast<char*>(text), nullptr});
  };
  for (const auto& h : fixed) add(h.c_str());
  for (const auto& h : request.headers) add(h.c_str());
  for (const auto& h : request.sensitive_headers) add(h.data());
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];

  Transfer t;
  t.sink = &sink;
  t.request = &request;
  t.read_timeout = options_.read_timeout;

  bool set_ok = true;
  auto opt = [&set_ok](CURLcode rc) { set_ok = set_ok && rc == CURLE_OK; };
  opt(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()));
  opt(curl_easy_setopt(c, CURLOPT_SHARE, pool_->share));
  opt(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  opt(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket));
  opt(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  opt(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  opt(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  opt(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  // Proxies come from the environment (libcurl's default: https_proxy / HTTPS_PROXY, all_proxy /
  // ALL_PROXY, no_proxy / NO_PROXY; the HTTP variables name a proxy for plain http, which this
  // client never requests). An HTTPS request through an HTTP proxy is tunnelled with CONNECT; the
  // proxy's own answer to it is kept from the callbacks, so the head the sink is handed is always
  // the server's.
  opt(curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  opt(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  opt(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set_trust(c, options_.trusted_roots, opt);
  opt(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connect_timeout.count())));
  if (options_.total_timeout.count() > 0) {
    opt(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count())));
  }
  opt(curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str()));
  opt(curl_easy_setopt(c, CURLOPT_HTTPHEADER, nodes.empty() ? nullptr : &nodes[0]));
  if (request.method == "GET") {
    opt(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "POST") {
    opt(curl_easy_setopt(c, CURLOPT_POST, 1L));
    opt(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.has_body ? request.body.size() : 0)));
    opt(curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.has_body ? request.body.data() : ""));
  } else {
    opt(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    if (request.has_body) {
      opt(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.size())));
      opt(curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()));
    }
  }
  if (request.caller_frames_body) opt(curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L));
  if (!request.range.empty()) opt(curl_easy_setopt(c, CURLOPT_RANGE, request.range.c_str()));
  opt(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header));
  opt(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
  opt(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write));
  opt(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  opt(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress));
  opt(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t));
  opt(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  if (!set_ok) {
    failure.kind = HttpFailure::Kind::Builder;
    return err(std::move(failure));
  }

  t.last_activity = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  if (t.escaped) std::rethrow_exception(t.escaped);
  if (rc == CURLE_OK) return SendOutcome{false};
  if (t.stopped_by_sink && rc == CURLE_WRITE_ERROR) return SendOutcome{true};

  failure.kind = t.head_delivered ? HttpFailure::Kind::Body : HttpFailure::Kind::Request;
  if (failure.kind == HttpFailure::Kind::Body) failure.url.clear();
  failure.timed_out = rc == CURLE_OPERATION_TIMEDOUT || t.read_timed_out;
  failure.connect_failed =
      is_connect_failure(rc) || (!t.head_delivered && tunnel_not_established(c, rc));
  failure.cancelled = t.cancelled;
  return err(std::move(failure));
}

}  // namespace qelvo::api
