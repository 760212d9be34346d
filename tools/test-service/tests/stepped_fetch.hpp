// One HTTPS GET to the local service that the test's own thread drives step by step with libcurl's
// multi interface: the client reads only when the test tells it to, so what the client holds at a
// given moment is known to the test.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>

#include "http_fetch.hpp"

namespace qelvo::test_service {

class SteppedFetch {
 public:
  SteppedFetch(const std::string& url, const std::string& ca)
      : easy_(curl_easy_init()), multi_(curl_multi_init()) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 60000L);  // only a guard against a hang
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect_into);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &collect_into);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &head_);
    curl_multi_add_handle(multi_, easy_);
  }
  ~SteppedFetch() {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }
  SteppedFetch(const SteppedFetch&) = delete;
  SteppedFetch& operator=(const SteppedFetch&) = delete;

  // Reads until `done` holds; false when the transfer ended first or 60 s passed (a guard only).
  bool read_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (ended() || std::chrono::steady_clock::now() > deadline) return false;
      step();
      if (!done()) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
    return true;
  }

  // Reads everything that has reached the client's socket by now, without waiting for more.
  void read_what_arrived() {
    for (int i = 0; i < 1000 && !ended(); ++i) {
      step();
      int ready = 0;
      curl_multi_poll(multi_, nullptr, 0, 0, &ready);
      if (ready == 0) break;
    }
  }

  // The whole head has arrived (the empty line after the header lines).
  bool head_read() const { return head_.ends_with("\r\n\r\n"); }
  const std::string& body() const { return body_; }
  bool ended() const { return ended_; }
  CURLcode result() const { return result_; }
  long status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

 private:
  void step() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        ended_ = true;
        result_ = msg->data.result;
      }
    }
  }

  CURL* easy_;
  CURLM* multi_;
  std::string head_;
  std::string body_;
  bool ended_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace qelvo::test_service
