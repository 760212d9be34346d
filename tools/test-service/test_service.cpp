#include "test_service.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test-service/release_world.hpp"

namespace qelvo::test_service {
namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The listening socket may take over a port that closed connections still hold (SO_REUSEADDR) but
// never shares it with another listener: cpp-httplib's default options set SO_REUSEPORT, with which
// a second service on the same port would start too and the kernel would split the connections
// between the two. Without it the second bind fails with EADDRINUSE.
void exclusive_listener_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Ends the current step with a std::runtime_error under a common prefix; during construction this
// is how a caller learns that the service did not start.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test service: " + what);
}

std::string read_whole_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts to unsigned char matter: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Builds one extension from OpenSSL's text form and attaches it. The context names issuer and
// subject because values such as "hash" and "keyid" are computed from those certificates, so their
// keys must already be set.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("could not make a certificate extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a certificate for `key`. With a null issuer and issuer key it signs itself, which is how
// the authority is made; otherwise the given authority signs. Subject, key and extensions are
// filled in before signing because the signature covers them.
CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         bool authority) {
  // Shared by all certificates of the process, so two made within the same second still get
  // different serial numbers.
  static std::atomic<long> serial{static_cast<long>(std::time(nullptr))};
  CertPtr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Validity begins an hour in the past, so a clock slightly behind still accepts the certificate.
  // An authority lasts 3650 days, a server certificate 30.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * (authority ? 3650 : 30));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For a self-signed certificate the signer is the certificate itself, so its subject name, set
  // just above, also becomes its issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Copies the signer's subject key identifier, so the authority's certificate must carry one;
    // make_certificate adds it to those it makes.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    fail("could not sign a certificate");
  }
  return cert;
}

// Opens a PEM file for reading ("re") or writing ("we"), hands it to `use` and closes it again.
template <typename Use>
auto with_pem_file(const std::filesystem::path& path, const char* mode, Use use) {
  // The "e" in the modes sets close-on-exec, so a child process started by the test does not
  // inherit the open file.
  FILE* f = std::fopen(path.c_str(), mode);
  if (f == nullptr) fail((mode[0] == 'r' ? "cannot read " : "cannot write ") + path.string());
  auto result = use(f);
  std::fclose(f);
  return result;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
  with_pem_file(path, "we", [cert](FILE* f) { return PEM_write_X509(f, cert); });
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  with_pem_file(path, "we", [key](FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

CertPtr read_cert(const std::filesystem::path& path) {
  CertPtr cert(with_pem_file(path, "re",
                             [](FILE* f) { return PEM_read_X509(f, nullptr, nullptr, nullptr); }));
  if (!cert) fail("not a PEM certificate: " + path.string());
  return cert;
}

KeyPtr read_key(const std::filesystem::path& path) {
  KeyPtr key(with_pem_file(
      path, "re", [](FILE* f) { return PEM_read_PrivateKey(f, nullptr, nullptr, nullptr); }));
  if (!key) fail("not a PEM private key: " + path.string());
  return key;
}

std::filesystem::path fresh_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qelvo-test-service-XXXXXX");
  // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
  return pattern;
}

// "bytes=N-" or "bytes=N-M"; none when absent or not of that form.
std::optional<std::pair<std::size_t, std::optional<std::size_t>>> parse_range(
    const std::string& header) {
  // "bytes=5-" gives first 5 and no last; "bytes=5-9" gives 5 and 9. A suffix range such as
  // "bytes=-5", a list with a comma and numbers that do not parse or fit give none, which respond
  // answers with 416.
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string bounds = header.substr(6);
  auto dash = bounds.find('-');
  if (dash == std::string::npos || dash == 0 || bounds.find(',') != std::string::npos) {
    return std::nullopt;
  }
  try {
    std::size_t first = std::stoull(bounds.substr(0, dash));
    std::optional<std::size_t> last;
    if (dash + 1 < bounds.size()) last = std::stoull(bounds.substr(dash + 1));
    return std::make_pair(first, last);
  } catch (...) {
    return std::nullopt;
  }
}

// Where an answer's body comes from: bytes in memory or a file read as it is sent.
class BodySource {
 public:
  static std::shared_ptr<BodySource> of_bytes(std::string bytes) {
    auto s = std::make_shared<BodySource>();
    s->bytes_ = std::move(bytes);
    s->size_ = s->bytes_.size();
    return s;
  }
  // None when the file cannot be opened.
  static std::shared_ptr<BodySource> of_file(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a path whose last component is a symbolic link, and the check below
    // refuses folders and other non-regular files. Both end as a null source, which respond turns
    // into a 404.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    auto s = std::make_shared<BodySource>();
    s->fd_ = fd;
    // The size is fixed when the file is opened and the announced length rests on it. If the file
    // shrinks while it is sent, a later read comes up short and send returns false.
    s->size_ = static_cast<std::size_t>(st.st_size);
    return s;
  }
  BodySource() = default;
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;
  ~BodySource() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::size_t size() const { return size_; }
  // Hands `n` bytes from `offset` to the sink; false when they cannot be read or sent.
  bool send(httplib::DataSink& sink, std::size_t offset, std::size_t n) const {
    if (fd_ < 0) return sink.write(bytes_.data() + offset, n);
    // Reads the piece in full before writing it, looping because pread may return fewer bytes than
    // asked. pread takes an explicit offset, so no file position has to be kept between pieces.
    std::vector<char> buffer(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buffer.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return sink.write(buffer.data(), n);
  }

 private:
  std::string bytes_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

std::optional<std::string> header_of(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

// Takes the next entry of a queue of answers or faults: counted entries are used up in turn, the
// standing one (times 0) stays. A used-up last entry stays as the standing one when `keep_last`,
// else it is dropped.
template <typename T>
std::optional<T> take_front(std::deque<T>& queue, bool keep_last) {
  if (queue.empty()) return std::nullopt;
  // The copy is taken before the count goes down. An entry with times 2 is returned twice: the
  // first call leaves 1, the second reaches 0 and drops it, or with `keep_last` and nothing behind
  // it leaves it in place with times 0, which from then on means standing.
  T front = queue.front();
  if (queue.front().times > 0 && --queue.front().times == 0 && (queue.size() > 1 || !keep_last)) {
    queue.pop_front();
  }
  return front;
}

// A standing entry (times 0) replaces the standing one; counted entries queue up in front of it.
template <typename T>
void enqueue(std::deque<T>& queue, T entry) {
  // Keeps the order "counted entries, then at most one standing entry". With A (times 2) and
  // standing S queued, adding B (times 1) gives A, B, S; adding a standing T then gives A, B, T.
  if (entry.times == 0) {
    while (!queue.empty() && queue.back().times == 0) queue.pop_back();
    queue.push_back(std::move(entry));
  } else {
    auto pos = queue.begin();
    while (pos != queue.end() && pos->times != 0) ++pos;
    queue.insert(pos, std::move(entry));
  }
}

void apply_fault(Answer& a, const Fault& f) {
  // Replaces the whole answer, so the route's headers, body file and range support are gone too.
  // This has to come first, as the lines below set delays, gate and cut on whichever answer
  // remains.
  if (f.status) a = Answer::json(*f.status, R"({"error":"fault"})");
  a.delay = f.delay;
  a.gate = f.gate;
  if (f.cut_after) {
    a.mode = Answer::BodyMode::CutOff;
    a.cut_after = *f.cut_after;
  }
  // The pacing is overwritten even when the fault leaves it at its defaults.
  a.piece_size = f.piece_size;
  a.piece_delay = f.piece_delay;
  if (f.ignore_range) a.ranges = false;
}

}  // namespace

Answer Answer::json(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = std::move(body);
  return a;
}

Answer Answer::empty_held_open(int status, std::string gate) {
  Answer a = json(status, " ");  // a body to hold back: it never goes out
  // The head announces no body while the one-byte body gives respond something to hold: a body of
  // length zero gets no content provider, and without one neither the gate nor the cut would take
  // effect. At offset 0 the provider waits at the gate, then fails, which drops the connection.
  a.content_length = "0";
  a.mode = BodyMode::CutOff;
  a.cut_after = 0;
  a.body_gate = std::move(gate);
  a.body_gate_after = 0;
  return a;
}

Answer Answer::bytes(std::string body, std::string content_type) {
  Answer a;
  a.headers.emplace_back("Content-Type", std::move(content_type));
  a.body = std::move(body);
  return a;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequal(k, name) ? 1 : 0;
  return n;
}

void make_certificate_authority(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot generate a key");
  CertPtr cert = make_certificate(key.get(), "Qelvo Test Service CA", nullptr, nullptr, true);
  write_cert(dir / "ca.pem", cert.get());
  write_key(dir / "ca.key", key.get());
}

// The head an answer wants, handed from the route handler to the post-routing step of the same
// request (both run on the connection's thread).
struct FinalHead {
  std::optional<std::string> content_length;
  std::vector<std::pair<std::string, std::string>> headers;
};
// One slot per thread is enough because a connection's thread handles one request at a time. An
// empty slot tells finish_head to leave the library's own head alone, as for the plain 404
// answers.
static thread_local std::optional<FinalHead> final_head;

// Lives on the heap behind TestService's pointer, so the handlers and the server thread can hold a
// reference to it. They use it until stop has joined that thread, so it must not be destroyed
// earlier.
struct TestService::Impl {
  ServiceOptions options;
  std::filesystem::path ca_file;
  bool own_trust_dir = false;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  // Notified when the service stops, when a gate opens and when an answer begins to wait at one.
  mutable std::condition_variable stop_cv;
  bool stopping = false;
  std::set<std::string> open_gates;
  // The transparent comparator lets wait_until_held look up a string_view without building a
  // string. Entries stay at 0 after their answers have gone on.
  std::map<std::string, std::size_t, std::less<>> held;  // answers waiting at each closed gate
  std::map<std::string, std::deque<Answer>> routes;
  std::map<std::string, std::deque<Fault>> faults;
  std::vector<RecordedRequest> recorded;
  ReleaseWorld world;

  // Waits, but returns early when the service stops.
  void wait(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate looks only at `stopping`, so a notification meant for a gate does not cut a
    // delay short.
    stop_cv.wait_for(lock, d, [this] { return stopping; });
  }

  // Waits until the gate is open or the service stops.
  void wait_gate(const std::string& name) {
    if (name.empty()) return;
    std::unique_lock<std::mutex> lock(mutex);
    const auto passes = [&] { return stopping || open_gates.count(name) > 0; };
    if (passes()) return;
    // Counted and announced under the lock before waiting, so wait_until_held sees the answer as
    // held. An answer that finds the gate already open has returned above and is not counted.
    ++held[name];
    stop_cv.notify_all();
    stop_cv.wait(lock, passes);
    --held[name];
  }

  // Without the release mode the last counted answer of a route keeps answering; with it, the
  // release route takes over once the counted answers are used up.
  std::optional<Answer> take_answer(const std::string& key) {
    const bool keep_last = !world.active();
    std::lock_guard<std::mutex> lock(mutex);
    auto it = routes.find(key);
    if (it == routes.end()) return std::nullopt;
    return take_front(it->second, keep_last);
  }

  // The fault for "METHOD path": an exact entry first, else the longest matching prefix entry.
  std::optional<Fault> take_fault(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string key = method + " " + path;
    auto exact = faults.find(key);
    // A used-up queue stays in the map but is empty, so the lookup goes on to the prefix entries.
    // Faults are taken with `keep_last` false: once their count is spent, the route answers
    // normally again.
    if (exact != faults.end() && !exact->second.empty()) return take_front(exact->second, false);
    std::deque<Fault>* best = nullptr;
    std::size_t best_length = 0;
    for (auto& [k, queue] : faults) {
      if (k.empty() || k.back() != '*' || queue.empty()) continue;
      const std::string prefix = k.substr(0, k.size() - 1);
      if (key.rfind(prefix, 0) == 0 && (best == nullptr || prefix.size() > best_length)) {
        best = &queue;
        best_length = prefix.size();
      }
    }
    return best != nullptr ? take_front(*best, false) : std::nullopt;
  }

  // Entry point for all routed methods. A scripted answer wins, then the release world is asked,
  // and otherwise the request gets a 404.
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    record.target = req.target;
    for (const auto& [k, v] : req.headers) {
      // The library adds these four entries to the request headers itself; they were not sent by
      // the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      record.headers.emplace_back(k, v);
    }
    record.body = req.body;
    record.remote_port = req.remote_port;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Recorded before an answer is chosen or held, so a test that sees an answer waiting at a
      // gate can already find its request.
      recorded.push_back(record);
    }
    std::optional<Answer> answer = take_answer(req.method + " " + req.path);
    // A HEAD request without a script of its own takes the GET answer, and uses up one of its
    // counted turns.
    if (!answer && req.method == "HEAD") answer = take_answer("GET " + req.path);
    if (!answer) {
      const std::string method = req.method == "HEAD" ? "GET" : req.method;
      std::optional<std::string> authorization;
      if (req.has_header("Authorization")) authorization = req.get_header_value("Authorization");
      answer = world.answer(method, req.path, authorization, req.body);
      if (answer) {
        // Faults are looked up only for release answers, so a scripted answer neither changes
        // through a fault nor uses one up. HEAD looks under GET here as well.
        if (auto f = take_fault(method, req.path)) apply_fault(*answer, *f);
      }
    }
    // Threads serve many requests, so a head left from an earlier one must not reach this answer.
    final_head.reset();
    if (!answer) {
      res.status = 404;
      res.set_content("no answer is scripted for this route", "text/plain");
      return;
    }
    respond(req, res, std::move(*answer));
  }

  // Waits out the delay and the gate, then chooses the byte span and installs a provider that the
  // library calls after this method has returned. The providers therefore capture the body by
  // shared pointer and the other values by copy, not by reference.
  void respond(const httplib::Request& req, httplib::Response& res, Answer a) {
    // The server library would apply byte ranges on its own; this service answers them itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    wait(a.delay);
    wait_gate(a.gate);
    res.status = a.status;
    std::shared_ptr<BodySource> body = a.body_file.empty() ? BodySource::of_bytes(std::move(a.body))
                                                           : BodySource::of_file(a.body_file);
    if (!body) {
      res.status = 404;
      res.set_content("the answer's file cannot be read", "text/plain");
      return;
    }
    std::size_t first = 0;
    std::size_t length = body->size();
    FinalHead head;
    bool range_applies = a.ranges && req.has_header("Range");
    if (range_applies && req.has_header("If-Range")) {
      // Compared as exact text; an answer without an ETag never matches, so the client gets the
      // whole body with the scripted status.
      range_applies = header_of(a.headers, "ETag") == req.get_header_value("If-Range");
    }
    if (range_applies) {
      auto range = parse_range(req.get_header_value("Range"));
      // An empty body ends here for any range, since first 0 is not below size 0; this also keeps
      // the size() - 1 below from wrapping around. The 416 carries only these headers, not the
      // scripted ones.
      if (!range || range->first >= body->size()) {
        res.status = 416;
        head.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body->size()));
        head.content_length = "0";
        final_head = std::move(head);
        return;
      }
      // With a body of 100 bytes, "bytes=90-200" gives first 90, last min(200, 99) = 99 and length
      // 10, reported as "bytes 90-99/100".
      first = range->first;
      std::size_t last =
          range->second ? std::min(*range->second, body->size() - 1) : body->size() - 1;
      length = last - first + 1;
      res.status = 206;
      head.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                     std::to_string(last) + "/" +
                                                     std::to_string(body->size()));
    }
    // At the body gate's point, nothing more goes out (nor is the connection dropped) until the
    // gate opens.
    const auto at_gate = [this, gate = a.body_gate, gate_after = a.body_gate_after](
                             std::size_t offset) {
      // Fires only at exactly this offset, so pieces must end there; `piece` sees to that by never
      // running past the gate's point.
      if (!gate.empty() && offset == gate_after) wait_gate(gate);
    };
    // How much of the body may go out from `offset` on: up to the body gate's point while it is
    // ahead, nothing more until that gate opens, then one piece.
    const auto piece = [this, at_gate, piece_size = std::max<std::size_t>(1, a.piece_size),
                        piece_delay = a.piece_delay, gate = a.body_gate,
                        gate_after = a.body_gate_after](std::size_t offset) {
      at_gate(offset);
      wait(piece_delay);
      // With pieces of 16384 and a gate at 20000, the first piece is 16384 bytes and the second
      // 3616, so the next call comes at offset 20000 and waits there.
      if (!gate.empty() && offset < gate_after) return std::min(piece_size, gate_after - offset);
      return piece_size;
    };
    if (a.mode == Answer::BodyMode::Chunked) {
      // Counts the body bytes sent so far. It sits behind a shared pointer because the lambda
      // cannot change its captured copies and the library may copy the lambda.
      auto sent = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider(
          "", [body, sent, first, length, piece](std::size_t, httplib::DataSink& sink) {
            if (*sent >= length) {
              sink.done();
              return true;
            }
            std::size_t n = std::min(piece(*sent), length - *sent);
            if (!body->send(sink, first + *sent, n)) return false;
            *sent += n;
            return true;
          });
    } else {
      head.content_length = a.content_length ? *a.content_length : std::to_string(length);
      if (length > 0) {
        // Offsets and the cut count from the start of the span being sent, not of the whole body.
        // A cut at or past `length` has no effect, because the library stops asking once `length`
        // bytes are out.
        std::size_t stop_at = a.mode == Answer::BodyMode::CutOff ? a.cut_after : length;
        res.set_content_provider(
            length, "",
            [body, first, stop_at, at_gate, piece](std::size_t offset, std::size_t want,
                                                   httplib::DataSink& sink) {
              if (offset >= stop_at) {
                // When cut and body gate share an offset, the connection stays open and silent
                // until the gate opens, and only then drops.
                at_gate(offset);
                return false;  // drop the connection here
              }
              // Stops exactly at the cut: with pieces of 4 and a cut at 10, the calls send 4, 4
              // and 2 bytes, and the next one fails.
              std::size_t n = std::min({want, piece(offset), stop_at - offset});
              return body->send(sink, first + offset, n);
            });
      }
    }
    for (auto& h : a.headers) head.headers.push_back(std::move(h));
    final_head = std::move(head);
  }

  // Replaces the head the server library prepared with exactly the scripted one (keeping only its
  // connection and transfer headers).
  static void finish_head(httplib::Response& res) {
    if (!final_head) return;
    FinalHead head = std::move(*final_head);
    final_head.reset();
    httplib::Headers kept;
    for (const auto& [k, v] : res.headers) {
      // The library has already decided on keep-alive and chunking, and these headers must agree
      // with what it does on the wire. The rest, such as its own Content-Type, gives way to the
      // script.
      if (iequal(k, "Keep-Alive") || iequal(k, "Connection") || iequal(k, "Transfer-Encoding")) {
        kept.emplace(k, v);
      }
    }
    if (head.content_length) kept.emplace("Content-Length", *head.content_length);
    for (auto& [k, v] : head.headers) kept.emplace(k, v);
    res.headers = std::move(kept);
  }
};

TestService::TestService(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  KeyPtr ca_key;
  CertPtr ca_cert;
  // A given authority takes precedence over trust_dir and its files are left in place; only a
  // folder made by fresh_temp_dir is marked for removal in stop.
  if (!s.options.ca_cert_file.empty()) {
    ca_cert = read_cert(s.options.ca_cert_file);
    ca_key = read_key(s.options.ca_key_file);
    s.ca_file = s.options.ca_cert_file;
  } else {
    std::filesystem::path dir = s.options.trust_dir;
    if (dir.empty()) {
      dir = fresh_temp_dir();
      s.own_trust_dir = true;
    }
    make_certificate_authority(dir);
    ca_cert = read_cert(dir / "ca.pem");
    ca_key = read_key(dir / "ca.key");
    s.ca_file = dir / "ca.pem";
  }
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot generate a key");
  CertPtr cert = make_certificate(key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), false);

  // The TLS context takes its own references to certificate and key, so the local owners may
  // release theirs when the constructor ends.
  s.server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!s.server->is_valid()) fail("the TLS server could not be set up");
  // An idle connection is closed after one second, which also limits how long stop waits for it.
  s.server->set_keep_alive_timeout(1);
  s.server->set_read_timeout(5, 0);
  s.server->set_write_timeout(5, 0);
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  s.server->set_post_routing_handler(
      [](const httplib::Request&, httplib::Response& res) { Impl::finish_head(res); });
  // The library sends HEAD requests to the GET handlers too, so HEAD needs no registration.
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Patch(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Options(".*", handler);
  s.server->set_socket_options(exclusive_listener_options);
  // Cleared so that a value found after a failed bind comes from the calls in between. It is
  // copied below before the message is built, as other calls may overwrite it.
  errno = 0;
  if (s.options.port == 0) {
    s.port = s.server->bind_to_any_port("127.0.0.1");
  } else {
    s.port = s.server->bind_to_port("127.0.0.1", s.options.port) ? s.options.port : -1;
  }
  if (s.port <= 0) {
    const int bind_error = errno;
    std::string where = "cannot listen on 127.0.0.1";
    if (s.options.port != 0) where += ":" + std::to_string(s.options.port);
    if (bind_error == EADDRINUSE) fail(where + ": address in use");
    if (bind_error != 0) fail(where + ": " + std::strerror(bind_error));
    fail(where);
  }
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Binding has already fixed the port; this waits until the accept loop runs, so that a
  // constructed service can take requests and be stopped.
  while (!s.server->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!s.server->is_running()) {
    stop();
    fail("the server did not start");
  }
}

TestService::~TestService() { stop(); }

// May be called more than once: the destructor calls it again after an explicit stop, and the
// joinable check and the cleared folder flag make the second call do nothing more.
void TestService::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Set before the join, because a connection thread waiting at a gate would otherwise keep the
    // server thread from ending.
    s.stopping = true;
  }
  s.stop_cv.notify_all();
  if (s.server) s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  if (s.own_trust_dir) {
    std::error_code ec;
    // Uses the error_code form because this also runs in the destructor, where an exception would
    // end the process. Once the folder is gone ca_pem can no longer read the file, so fetch it
    // before stopping.
    std::filesystem::remove_all(s.ca_file.parent_path(), ec);
    s.own_trust_dir = false;
  }
}

int TestService::port() const { return impl_->port; }

std::string TestService::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

std::string TestService::url(std::string_view path) const {
  std::string base = "https://127.0.0.1:" + std::to_string(impl_->port);
  // "a/b" and "/a/b" give the same address, and an empty path gives the root.
  if (path.empty() || path.front() != '/') base += "/";
  return base + std::string(path);
}

std::filesystem::path TestService::ca_file() const { return impl_->ca_file; }

std::string TestService::ca_pem() const { return read_whole_file(impl_->ca_file); }

void TestService::script(std::string_view method, std::string_view path, Answer answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  enqueue(impl_->routes[std::string(method) + " " + std::string(path)], std::move(answer));
}

void TestService::serve_release(const ReleaseSite& site) { impl_->world.serve(site); }

void TestService::add_account(Account account) { impl_->world.add_account(std::move(account)); }

void TestService::set_session_options(const SessionOptions& options) {
  impl_->world.set_session_options(options);
}

void TestService::revoke_sessions() { impl_->world.revoke_sessions(); }

std::vector<IssuedTicket> TestService::issued_tickets() const {
  return impl_->world.issued_tickets();
}

void TestService::fault(std::string_view method, std::string_view path, Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  enqueue(impl_->faults[std::string(method) + " " + std::string(path)], std::move(fault));
}

void TestService::clear_faults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.clear();
}

void TestService::serve_bytes(std::string_view path, std::string bytes, std::string content_type) {
  Answer a = Answer::bytes(std::move(bytes), std::move(content_type));
  // times stays 0, so this becomes the route's standing answer: it replaces an earlier standing
  // one, while counted answers already queued still go first.
  a.ranges = true;
  script("GET", path, std::move(a));
}

void TestService::serve_file(std::string_view path, const std::filesystem::path& file,
                             std::string content_type) {
  // The file is read into memory now, so later changes to it are not served; Answer::body_file is
  // the way to read it at request time.
  serve_bytes(path, read_whole_file(file), std::move(content_type));
}

void TestService::clear_routes() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes.clear();
}

std::vector<RecordedRequest> TestService::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> TestService::requests_to(std::string_view method,
                                                      std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  // The path is compared without its query, so "/x?a=1" and "/x?a=2" both count as "/x".
  for (const auto& r : impl_->recorded)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

bool TestService::wait_until_held(std::string_view gate, std::size_t count,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // Shares the condition variable with the waiting answers and checks the count again on each
  // wake-up. On timeout it returns the result of a last check.
  return impl_->stop_cv.wait_for(lock, limit, [&] {
    const auto it = impl_->held.find(gate);
    return it != impl_->held.end() && it->second >= count;
  });
}

void TestService::open_gate(std::string_view name) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Names are not removed again, so a gate cannot be closed once open; a test that needs another
    // hold takes a new name, as ScopedGate does.
    impl_->open_gates.emplace(name);
  }
  impl_->stop_cv.notify_all();
}

void TestService::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace qelvo::test_service
