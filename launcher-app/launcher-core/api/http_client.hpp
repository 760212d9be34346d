// The HTTP client under the launcher API: libcurl with TLS verified against a given, fixed root set
// only, HTTP/1.1 only, no redirects, its own time-outs and User-Agent, and one shared connection
// pool per client. Requests are sent from the calling thread; the response head and each piece of
// its body are handed to a sink that may stop the transfer at any point (so a body can be refused
// before it is read).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::api {

// What the HTTP client reports when it could not complete a request.
struct HttpFailure {
  enum class Kind : std::uint8_t {
    Builder,   // "builder error"
    Request,   // "error sending request": before the response head was complete
    Redirect,  // "error following redirect"
    Status,    // "HTTP status client error (...)" / "HTTP status server error (...)"
    Body,      // "request or response body error": while the body was read
    Decode,    // "error decoding response body"
    Upgrade,   // "error upgrading connection"
  };
  Kind kind = Kind::Request;
  bool timed_out = false;       // a connect, total or read time-out in the chain of causes
  bool connect_failed = false;  // name resolution, TCP connect, TLS handshake or certificate
  bool cancelled = false;       // the caller's cancel flag stopped the transfer
  std::uint16_t status = 0;     // Status only
  std::string url;              // the request URL; empty when the failure has no request

  // The client's description: the kind's text, then " for url (...)" when there is a URL.
  std::string description() const;
  static HttpFailure decode() { return HttpFailure{Kind::Decode}; }
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{8000};
  // From sending until the whole body has been read; zero for none.
  std::chrono::milliseconds total_timeout{0};
  // Longest wait for the response head and between two pieces of the body; zero for none.
  std::chrono::milliseconds read_timeout{0};
  std::string user_agent;
  // The root certificates (PEM text) that server certificates are verified against: the only
  // trust there is. No file and no store of the system (nor its environment variables) is read;
  // an empty set trusts no server. Server certificates and host names are verified in every case.
  // HTTPS proxies are verified against the same set.
  std::string trusted_roots;
};

struct HttpHeader {
  std::string name;
  std::string value;  // without surrounding blanks
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in the order received, repeats kept

  // The first header of that name (ASCII case ignored), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every header of that name.
  std::vector<std::string_view> headers_named(std::string_view name) const;
  // The Content-Length as a plain decimal of any number of digits up to 2^64 - 1, when there is
  // exactly one valid value.
  std::optional<std::uint64_t> content_length() const;
};

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The complete head. Returning false ends the transfer without reading the body.
  virtual bool on_head(const ResponseHead& head) = 0;
  // One piece of the body. Returning false ends the transfer.
  virtual bool on_body(std::string_view piece) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Plain headers ("Name: value").
  std::vector<std::string> headers;
  // Headers holding a secret, such as "Authorization: Bearer ..."; kept in wiping buffers.
  std::vector<SecretString> sensitive_headers;
  // The request body (sent only when `has_body`); kept in a wiping buffer.
  SecretString body;
  bool has_body = false;
  // The response body is framed by the caller, not by its Content-Length: libcurl then neither
  // reads nor enforces that header (so a head with any Content-Length text reaches the sink), and
  // the sink stops the transfer once it has the bytes it expects.
  bool caller_frames_body = false;
  // Extra bytes range ("60000-") for a resumed download; empty for none.
  std::string range;
  // Set from another thread to abort the transfer.
  const std::atomic<bool>* cancel = nullptr;
};

struct SendOutcome {
  bool stopped_by_sink = false;  // the sink ended the transfer early
};

class HttpClient {
 public:
  // Fails with a Builder failure when libcurl cannot be set up.
  static Result<std::shared_ptr<const HttpClient>, HttpFailure> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and feeds the response to the sink. A failure after the head reached the sink
  // has kind Body; before it, kind Request. An exception that the sink throws ends the transfer and
  // is thrown again from here once libcurl has returned (the handle goes back to the pool intact).
  Result<SendOutcome, HttpFailure> send(const HttpRequest& request, ResponseSink& sink) const;

 private:
  struct Pool;
  explicit HttpClient(HttpClientOptions options);
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace qelvo::api
