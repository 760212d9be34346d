// The launcher's one client of the service's launcher API: the checked base URL and two HTTP
// clients (one for the JSON calls and the small signed files with a whole-request time-out, one for
// long downloads with a read time-out). Built once at start-up and shared read-only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "launcher-core/api/api_error.hpp"
#include "launcher-core/api/http_client.hpp"
#include "launcher-core/url/url.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace qelvo::api {

inline constexpr std::string_view kUserAgent = "qelvo-launcher/0.3.20";

struct ApiClientOptions {
  // The fixed root certificates (PEM text) that both HTTP clients verify servers against; the
  // system's certificate store is never consulted. The launcher passes its build's embedded set.
  std::string trusted_roots;
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds json_total_timeout{30000};
  std::chrono::milliseconds transfer_read_timeout{45000};
};

class ApiClient {
 public:
  const url::Url& base_url() const { return base_url_; }
  // The JSON calls and the four signed files.
  const HttpClient& json_client() const { return *json_client_; }
  // Content blobs and the launcher update archive.
  const HttpClient& transfer_client() const { return *transfer_client_; }

 private:
  friend Result<ApiClient, ApiError> new_api_client(url::Url base_url, ApiClientOptions options);
  ApiClient() = default;
  url::Url base_url_;
  std::shared_ptr<const HttpClient> json_client_;
  std::shared_ptr<const HttpClient> transfer_client_;
};

// Refuses a base URL that cannot be a base, has a query or a fragment, or carries a user name or
// password ("invalid API base URL"), then one whose scheme is not https; a client that cannot be
// built is Network.
Result<ApiClient, ApiError> new_api_client(url::Url base_url, ApiClientOptions options = {});

// Resolves a fixed path against the base URL; "invalid API endpoint" when it cannot.
Result<url::Url, ApiError> api_endpoint_url(const url::Url& base_url, std::string_view path);

// A failure of the HTTP client turned into an ApiError: time-outs, then connection failures, then
// (request only) interrupted transfers are Unavailable with 1 attempt; the rest is Network.
ApiError classify_request_error(const HttpFailure& failure, ApiOperation operation);
ApiError classify_session_error(const HttpFailure& failure, ApiOperation operation);

// ---- Buffered exchanges -----------------------------------------------------------------------

inline constexpr std::size_t kErrorBodyLimit = 4096;
// The bound on a JSON answer (a session or a play ticket) that is read whole.
inline constexpr std::size_t kJsonBodyLimit = 65536;

// "Authorization: Bearer <token>", in a wiping buffer.
SecretString bearer_header(const SecretString& token);

// What to do with a response once its head has arrived.
struct BodyPlan {
  bool read = false;      // false: release the response without reading the body
  std::size_t limit = 0;  // more than this many bytes: stop reading (`over_limit`)
  // For a request that frames its own body (`caller_frames_body`): the body is complete at exactly
  // this many bytes. A connection that ends cleanly before them leaves `body_complete` false
  // without a failure; a failed read is a failure.
  std::optional<std::size_t> exact_length;
};

// One request and what came back. The body buffer is reserved once for the limit and wiped when
// the exchange is dropped, so it can hold tokens.
struct Exchange {
  Exchange() = default;
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) = delete;
  ~Exchange();

  bool head_received = false;
  ResponseHead head;
  std::string body;
  bool body_complete = false;          // the whole body was read within the limit
  bool over_limit = false;             // reading stopped because a piece would pass the limit
  std::optional<HttpFailure> failure;  // the transfer failed (before or after the head)
};

Exchange exchange(const HttpClient& client, const HttpRequest& request,
                  const std::function<BodyPlan(const ResponseHead&)>& plan);

// The body plan for a 401 or 403 answer: a 403 of unknown length or at most 4096 bytes is read.
BodyPlan error_body_plan(const ResponseHead& head);
// RetainedSessionInvalid, or PasswordResetRequired for a 403 whose body (read completely, at most
// 4096 bytes) is a JSON object with "error": "password_reset_required".
ApiError read_error_body(const Exchange& response);

// ---- Calls made with the session's rules (sign-in, refresh, sign-out, play ticket) -------------

// Sends `request` to a fixed path of the API and buffers the answer by `plan`; a failure before the
// response head is classified by the session rule.
Result<Exchange, ApiError> send_session_request(
    const ApiClient& client, std::string_view path, HttpRequest request, ApiOperation operation,
    const std::function<BodyPlan(const ResponseHead&)>& plan);

// The body plan of a call answered by a JSON record: 401 and 403 as error_body_plan, a 200 to 299
// body read up to kJsonBodyLimit, nothing else read.
BodyPlan json_record_body_plan(const ResponseHead& head);

// Reads such an answer into `fields` (unknown members ignored): 401 and 403 by read_error_body,
// another status outside 200 to 299 by unexpected_status; a failed or incomplete transfer, or a
// body that is not the record, by the session rule.
Status<ApiError> read_json_record_answer(const Exchange& response, ApiOperation operation,
                                         std::string_view record_name,
                                         std::span<const json::Field> fields);

}  // namespace qelvo::api
