// One HTTPS request to the local service with libcurl, for the service's own tests.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

namespace qelvo::test_service {

// Runs one blocking HTTPS request per call and hands back curl's result code, the HTTP status and
// the received bytes together. The main fetch() turns the options into settings on a fresh curl
// handle, and collect_into() appends header and body bytes to two strings of the result while the
// transfer runs. The shorter form only fills the options and passes them on.
struct Fetched {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

struct FetchOptions {
  std::string range;                 // "4-" for "Range: bytes=4-"
  const char* method = nullptr;      // custom method ("DELETE", "POST")
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with POST
};

// A return value smaller than the byte count would make libcurl abort the transfer with a write
// error.
inline size_t collect_into(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline Fetched fetch(const std::string& url, const std::string& ca, const FetchOptions& o = {}) {
  Fetched f;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : o.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 60000L);  // only a guard against a hang
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_into);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collect_into);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &f.headers);
  if (list != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (!o.range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, o.range.c_str());
  if (o.method != nullptr && std::string(o.method) == "POST") {
    // libcurl keeps this pointer without copying, so the body must live until the transfer ends.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
  } else if (o.method != nullptr) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method);
  }
  f.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  // Freed only after the transfer, because the handle uses the list without copying it.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return f;
}

// Old call form: optional range and method.
inline Fetched fetch(const std::string& url, const std::string& ca, const std::string& range,
                     const char* method = nullptr) {
  FetchOptions o;
  o.range = range;
  o.method = method;
  return fetch(url, ca, o);
}

}  // namespace qelvo::test_service
