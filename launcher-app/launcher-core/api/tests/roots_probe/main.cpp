// roots_probe launcher URL ROOTS_FILE
//   Asks the launcher-status route of the API at URL with the launcher's API client, whose whole
//   root set is the text of ROOTS_FILE.
// roots_probe system URL
//   Fetches URL with a plain libcurl handle at its built-in defaults: the system's certificate
//   store.
// Exit code: 0 when the answer came, 3 when the connection failed (for the launcher's client: the
// status operation unavailable with "connection failed"), 1 for anything else (its text on stderr).
#include <curl/curl.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/api/service_status.hpp"
#include "launcher-core/url/url.hpp"

namespace {

constexpr int kAnswered = 0;
constexpr int kConnectionFailed = 3;
constexpr int kOther = 1;

int probe_launcher(const std::string& url_text, const std::string& roots_file) {
  using namespace qelvo;
  std::ifstream in(roots_file, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << roots_file << std::endl;
    return kOther;
  }
  std::ostringstream roots;
  roots << in.rdbuf();
  auto base = url::parse(url_text);
  if (!base) return kOther;
  api::ApiClientOptions options;
  options.trusted_roots = roots.str();
  auto client = api::new_api_client(std::move(*base), options);
  if (!client) {
    std::cerr << client.error().text() << std::endl;
    return kOther;
  }
  auto status = api::request_launcher_status(*client);
  if (status) return kAnswered;
  std::cerr << status.error().text() << std::endl;
  const auto refused = api::ApiError::unavailable(api::ApiOperation::LoginStatus,
                                                  api::TransportFailure::connection_failed(), 1);
  return status.error() == refused ? kConnectionFailed : kOther;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

int probe_system(const std::string& url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  if (c == nullptr) return kOther;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc == CURLE_OK) return kAnswered;
  std::cerr << curl_easy_strerror(rc) << std::endl;
  return rc == CURLE_PEER_FAILED_VERIFICATION ? kConnectionFailed : kOther;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "launcher" && argc == 4) return probe_launcher(argv[2], argv[3]);
  if (mode == "system" && argc == 3) return probe_system(argv[2]);
  std::cerr << "usage: roots_probe launcher URL ROOTS_FILE | roots_probe system URL" << std::endl;
  return 2;
}
