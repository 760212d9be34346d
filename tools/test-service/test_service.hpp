// A local launcher-API service for tests: an HTTPS server on 127.0.0.1 whose certificate authority
// and certificate are made when it starts (or whose certificate is signed by a given authority).
// Tests script the answer of each route (method + path): status, headers, body, a delay before the
// head, an answer (or the rest of its body) held at a gate until the test opens it, a slow body, a
// body cut off midway, chunked transfer, byte ranges; files or bytes can be served as well. Every
// request received is recorded with its headers and body.
//
// Release mode (serve_release, add_account): the launcher API's routes answer like the real
// service from a release builder's output folders, with accounts, sessions, refresh-token rotation
// and play tickets. A scripted answer still takes precedence over a release route, and fault()
// changes how a release route answers (status, delay, slow or cut-off body, ignored ranges).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelvo::test_service {

struct Answer {
  int status = 200;
  // Added exactly as given; repeats are kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  enum class BodyMode {
    Fixed,    // Content-Length and the whole body
    Chunked,  // chunked transfer, no Content-Length
    CutOff,   // Content-Length of the whole body, then the connection drops after `cut_after`
  };
  BodyMode mode = BodyMode::Fixed;
  std::size_t cut_after = 0;
  // When set, the body is this file's content, read while it is sent (large files stream);
  // `body` is then ignored.
  std::filesystem::path body_file;
  // Sent instead of the computed Content-Length (Fixed mode), any text ("12a", "-5", "+3").
  std::optional<std::string> content_length;
  // Wait before the head is sent.
  std::chrono::milliseconds delay{0};
  // When not empty, the head also waits (after `delay`) until the test opens the gate of this
  // name (TestService::open_gate), or the service stops: an answer held for as long as the test
  // needs, whatever the speed of either side.
  std::string gate;
  // The body goes out in pieces of this size with this wait before each piece.
  std::size_t piece_size = 16384;
  std::chrono::milliseconds piece_delay{0};
  // When not empty, the body stops after its first `body_gate_after` bytes (those sent in full,
  // whatever the piece size) and the rest waits until the test opens the gate of this name, or
  // the service stops: a transfer held midway for as long as the test needs, with the connection
  // open and silent (a CutOff at the same point drops it once the gate opens).
  std::string body_gate;
  std::size_t body_gate_after = 0;
  // Honour a "Range: bytes=N-" or "bytes=N-M" header with 206 (or 416), unless an If-Range header
  // differs from the answer's ETag (then the whole body with the scripted status).
  bool ranges = false;
  // How many requests this answer serves before the next scripted one for the route takes over;
  // 0 for every request from now on.
  unsigned times = 0;

  static Answer json(int status, std::string body);
  static Answer bytes(std::string body, std::string content_type);
  // A JSON answer with Content-Length 0 after which the connection stays open and silent until
  // the gate of this name opens, as a keep-alive server keeps it for the next request; the
  // service then drops the connection.
  static Answer empty_held_open(int status, std::string gate);
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's side of the connection

  // The first header of that name (case ignored).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// An account of the release mode. The password is test data, compared byte for byte.
struct Account {
  std::string username;
  std::string password;
  // Sign-in answers 403 {"error":"password_reset_required"}.
  bool password_reset_required = false;
};

// A release builder's output folders; either may be empty (its routes then answer 404).
//   content_dir: manifest, manifest.minisig, blobs/<sha256> (builder command `release`)
//   update_dir: manifest, manifest.minisig, the archives (builder command `launcher-update`)
struct ReleaseSite {
  std::filesystem::path content_dir;
  std::filesystem::path update_dir;
};

struct SessionOptions {
  std::chrono::seconds access_lifetime{3600};
  std::chrono::seconds refresh_lifetime{30 * 24 * 3600};
  std::chrono::seconds ticket_lifetime{300};
};

// A play ticket the release mode handed out.
struct IssuedTicket {
  std::string username;
  std::string ticket;
  std::string expires_at;
};

// How a release route answers for `times` requests (0: every request from now on).
struct Fault {
  // This status with the body {"error":"fault"} instead of the route's answer.
  std::optional<int> status;
  std::chrono::milliseconds delay{0};
  // The answer waits for the gate of this name as well (see Answer::gate).
  std::string gate;
  // Drop the connection after this many body bytes.
  std::optional<std::size_t> cut_after;
  std::size_t piece_size = 16384;
  std::chrono::milliseconds piece_delay{0};
  // The whole body with 200, whatever Range header the request carries.
  bool ignore_range = false;
  unsigned times = 0;
};

struct ServiceOptions {
  // 0 picks a free port.
  int port = 0;
  // Where the generated authority's certificate (ca.pem) and key (ca.key) are written; a fresh
  // temporary folder when empty.
  std::filesystem::path trust_dir;
  // Sign the server certificate with this authority instead of generating one.
  std::filesystem::path ca_cert_file;
  std::filesystem::path ca_key_file;
};

class TestService {
 public:
  // Starts serving; throws std::runtime_error when it cannot.
  explicit TestService(ServiceOptions options = {});
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>/"
  std::string base_url() const;
  std::string url(std::string_view path) const;
  // The authority the client must trust (PEM).
  std::filesystem::path ca_file() const;
  // The same authority as PEM text: the root set of a client that trusts this service.
  std::string ca_pem() const;

  // Scripts the answer of "METHOD /path". Answers with `times` set are used in turn; in release
  // mode the release route answers again once they are used up (otherwise the last one stays).
  void script(std::string_view method, std::string_view path, Answer answer);
  // Serves bytes for GET (with byte ranges) under a path.
  void serve_bytes(std::string_view path, std::string bytes, std::string content_type);
  // Serves a file's current content for GET (with byte ranges).
  void serve_file(std::string_view path, const std::filesystem::path& file,
                  std::string content_type);
  // Forgets every scripted answer and served file.
  void clear_routes();

  // Release mode: serves the folders' signed files and blobs (call again to switch to another
  // release; blobs are read from disk when requested). Throws when a named folder lacks its
  // manifest or signature.
  void serve_release(const ReleaseSite& site);
  void add_account(Account account);
  void set_session_options(const SessionOptions& options);
  // Forgets every session: refreshes, sign-outs and tickets then answer 401.
  void revoke_sessions();
  std::vector<IssuedTicket> issued_tickets() const;
  // Applies to release routes of "METHOD /path"; a path ending in "*" matches every path that
  // begins with the text before it ("/content/assets/*"). Faults with `times` are used in turn
  // before a standing one, like scripted answers.
  void fault(std::string_view method, std::string_view path, Fault fault);
  void clear_faults();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  void clear_requests();

  // Waits until at least `count` answers wait at the gate of this name (their requests recorded)
  // or `limit` has passed; true when they do.
  bool wait_until_held(std::string_view gate, std::size_t count,
                       std::chrono::milliseconds limit) const;
  // Lets every answer held at the gate of this name go on, and every later one pass at once.
  void open_gate(std::string_view name);

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A gate of the service that opens when this goes out of scope at the latest, so that a test that
// ends early leaves no answer held. Its name is `label` made unique in the process (an opened gate
// stays open). Declare it after whatever waits for a held answer (a future, a thread's join), so
// that it opens first.
class ScopedGate {
 public:
  ScopedGate(TestService& service, std::string_view label)
      : service_(service), name_(std::string(label) + "#" + std::to_string(++made_)) {}
  ~ScopedGate() { open(); }
  ScopedGate(const ScopedGate&) = delete;
  ScopedGate& operator=(const ScopedGate&) = delete;

  const std::string& name() const { return name_; }
  bool wait_until_held(std::size_t count, std::chrono::milliseconds limit) const {
    return service_.wait_until_held(name_, count, limit);
  }
  void open() { service_.open_gate(name_); }

 private:
  TestService& service_;
  std::string name_;
  inline static std::atomic<unsigned> made_{0};
};

// Makes a certificate authority (EC P-256) in `dir` as ca.pem and ca.key.
void make_certificate_authority(const std::filesystem::path& dir);

}  // namespace qelvo::test_service
