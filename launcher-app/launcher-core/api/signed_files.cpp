/*
 * Fetches a signed file with one GET and hands out its bytes only when they agree with what the
 * head announced. Both public getters call get_signed_file_common, one with a token and one
 * without. It checks the head inside the body plan, before any of the body is read, and afterwards
 * the status, the length and the SHA-256 in the ETag. The getters do not retry by themselves;
 * with_one_repeat wraps an attempt for callers that want that.
 */
#include "launcher-core/api/signed_files.hpp"

#include <cstdint>
#include <thread>

#include "launcher-core/api/text_rules.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::api {
namespace {

Err<ApiError> fail(ApiError e) { return err(std::move(e)); }

ApiError invalid(ApiOperation operation, std::string_view what) {
  return ApiError::invalid_response(std::string(api_operation_name(operation)) + " " +
                                    std::string(what));
}

// A null `access_token` marks a public file: no bearer header is sent, and a 401 or 403 is then
// reported as an unexpected status without reading its body.
SignedFileResult get_signed_file_common(const ApiClient& client, const std::string& url,
                                        const SecretString* access_token,
                                        std::string_view content_type, std::size_t size_limit,
                                        bool absent_allowed, ApiOperation operation,
                                        const std::atomic<bool>* cancel) {
  HttpRequest request;
  request.url = url;
  request.cancel = cancel;
  // Length and digest are taken over the body as received, so a compressed transfer could not
  // match them.
  request.headers.emplace_back("Accept-Encoding: identity");
  request.caller_frames_body = true;
  if (access_token != nullptr) request.sensitive_headers.push_back(bearer_header(*access_token));

  // The plan can only answer whether and how much to read. The reason for a refusal and the
  // accepted length leave the callback through these two locals.
  std::optional<ApiError> head_error;
  std::size_t declared = 0;
  Exchange response =
      exchange(client.json_client(), request, [&](const ResponseHead& head) -> BodyPlan {
        if (head.status == 401 || head.status == 403) {
          if (access_token == nullptr) return BodyPlan{false, 0};
          BodyPlan plan = error_body_plan(head);
          if (plan.read) plan.exact_length = head.content_length();  // framed by its length
          return plan;
        }
        if (head.status != 200) return BodyPlan{false, 0};
        head_error = check_signed_file_head(head, content_type, size_limit, operation, declared);
        if (head_error) return BodyPlan{false, 0};
        // The declared length is both the bound and the exact length: a file declared as 1200
        // bytes is read to 1200, even where its size limit is 65536.
        return BodyPlan{true, declared, declared};
      });
  if (!response.head_received) return fail(classify_request_error(*response.failure, operation));

  // The status is judged before any transfer failure, so an answer whose body was deliberately not
  // read is still reported by its status.
  const std::uint16_t status = response.head.status;
  if (access_token != nullptr && (status == 401 || status == 403)) {
    return fail(read_error_body(response));
  }
  if (status == 404) {
    // A success holding no value, which differs from an empty file: a declared length of 0 is
    // refused by the head check.
    if (absent_allowed) return std::optional<std::string>();
    return fail(returned_http(operation, status));
  }
  if (status != 200) return fail(unexpected_status(operation, status));
  if (head_error) return fail(std::move(*head_error));
  if (response.over_limit) return fail(invalid(operation, "is too large"));
  if (response.failure) return fail(classify_request_error(*response.failure, operation));
  if (response.body.size() != declared) {
    return fail(invalid(operation, "length does not match its response"));
  }
  auto expected = expected_etag(response.body);
  if (!expected) return fail(invalid(operation, "ETag could not be checked: " + expected.error().text()));
  auto etag = response.head.header("ETag");
  // The whole value is compared, quotes included, so a weak tag (W/"...") or upper-case digits do
  // not match.
  if (!etag || *etag != *expected) {
    return fail(invalid(operation, "ETag does not match its bytes"));
  }
  std::string bytes;
  bytes.swap(response.body);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

SignedFileResult with_one_repeat(const std::function<SignedFileResult()>& attempt) {
  auto first = attempt();
  // Any success ends here, also the empty one for an unpublished file, and so does any error that
  // a repeat would not cure.
  if (first || first.error().kind() != ApiError::Kind::Unavailable) return first;
  std::this_thread::sleep_for(kSignedFileRetryDelay);
  auto second = attempt();
  if (!second && second.error().kind() == ApiError::Kind::Unavailable) {
    // The second error counts only its own attempt, so it is rebuilt with the total of 2.
    return fail(ApiError::unavailable(second.error().operation(), second.error().failure(), 2));
  }
  return second;
}

// The quotes belong to the value, as in the header: 7 characters of prefix, 64 digits and 2 quotes
// make 73.
Result<std::string, platform::OsError> expected_etag(std::string_view bytes) {
  auto hex = sha256::hex_of(bytes);
  if (!hex) return err(std::move(hex).error());
  return "\"sha256-" + *hex + "\"";
}

// The first failing check decides the message, and `declared` is written only when all have
// passed. The type must match exactly, so "application/json; charset=utf-8" is refused where
// "application/json" is expected.
std::optional<ApiError> check_signed_file_head(const ResponseHead& head,
                                               std::string_view content_type,
                                               std::size_t size_limit, ApiOperation operation,
                                               std::size_t& declared) {
  auto type = head.header("Content-Type");
  if (!type || !is_visible_ascii(*type) || *type != content_type) {
    return invalid(operation, "content type is invalid");
  }
  // No such header passes, and with several each must be identity in any letter case; a single
  // gzip among them refuses the answer.
  for (std::string_view encoding : head.headers_named("Content-Encoding")) {
    if (!is_visible_ascii(encoding) || !ascii::iequal(encoding, "identity")) {
      return invalid(operation, "content encoding is invalid");
    }
  }
  auto length_text = head.header("Content-Length");
  std::optional<std::uint32_t> length;
  if (length_text) length = read_length_value(*length_text);
  // A missing or unreadable length fails like one out of range. The limit itself is allowed: with
  // 16384, a length of 16384 passes and 16385 does not.
  if (!length || *length < 1 || *length > size_limit) {
    return invalid(operation, "length is invalid");
  }
  auto etag = head.header("ETag");
  // Only its presence can be checked here; its value is compared once the body has arrived.
  if (!etag || !is_visible_ascii(*etag)) return invalid(operation, "ETag is missing");
  declared = *length;
  return std::nullopt;
}

SignedFileResult get_signed_file_with_token(const ApiClient& client, const std::string& url,
                                            const SecretString& access_token,
                                            std::string_view content_type, std::size_t size_limit,
                                            bool absent_allowed, ApiOperation operation,
                                            const std::atomic<bool>* cancel) {
  return get_signed_file_common(client, url, &access_token, content_type, size_limit,
                                absent_allowed, operation, cancel);
}

SignedFileResult get_signed_file(const ApiClient& client, const std::string& url,
                                 std::string_view content_type, std::size_t size_limit,
                                 bool absent_allowed, ApiOperation operation,
                                 const std::atomic<bool>* cancel) {
  return get_signed_file_common(client, url, nullptr, content_type, size_limit, absent_allowed,
                                operation, cancel);
}

}  // namespace qelvo::api
