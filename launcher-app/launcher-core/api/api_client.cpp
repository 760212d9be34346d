/*
 * Runs HTTP requests against the launcher API and turns each answer into a buffered Exchange or a
 * classified ApiError. A caller's plan function sees the response head and decides whether the
 * body is read and up to what size; the sink then collects the pieces within that bound. Session
 * calls go through send_session_request with a plan such as json_record_body_plan, and the
 * Exchange then goes to read_json_record_answer. Plan and reader must agree, because a body the
 * plan declined never counts as complete. Bodies can hold tokens, so buffers are wiped when
 * replaced or dropped.
 */
#include "launcher-core/api/api_client.hpp"

#include <array>

#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::api {
namespace {

// Holds references to the Exchange and to the plan function, so both must outlive the send call.
// Returning false from either callback tells the client to stop.
class PlannedSink : public ResponseSink {
 public:
  PlannedSink(Exchange& out, const std::function<BodyPlan(const ResponseHead&)>& plan)
      : out_(out), plan_(plan) {}

  bool on_head(const ResponseHead& head) override {
    out_.head_received = true;
    out_.head = head;
    plan_taken_ = plan_(head);
    if (!plan_taken_.read) return false;
    // Zero expected bytes means no piece needs to arrive, so the body is marked complete here;
    // on_body would otherwise never get the chance to do it.
    if (plan_taken_.exact_length && *plan_taken_.exact_length == 0) {
      framed_complete_ = true;
      return false;
    }
    // Reserved once, so the buffer never moves (and never leaves copies behind).
    std::size_t reserve = plan_taken_.limit;
    // A declared length can only lower the reservation: with a limit of 4096, a declared 100
    // reserves 100, while a declared 1000000 still reserves 4096.
    if (auto declared = head.content_length(); declared && *declared < reserve) {
      reserve = static_cast<std::size_t>(*declared);
    }
    out_.body.reserve(reserve);
    reading_ = true;
    return true;
  }

  bool on_body(std::string_view piece) override {
    if (!reading_) return false;
    // The body never grows past the limit, so this subtraction cannot wrap, whereas adding the
    // sizes first could. With a limit of 4096 and 4000 bytes held, a piece of 96 is taken and one
    // of 97 is refused whole.
    if (piece.size() > plan_taken_.limit - out_.body.size()) {
      out_.over_limit = true;
      return false;
    }
    // Letting append reallocate would free the old buffer with its contents still in it. The copy
    // is made by hand so that the old buffer can be wiped first.
    if (out_.body.size() + piece.size() > out_.body.capacity()) {
      // Only when the declared length was smaller than what arrives: grow once to the limit.
      std::string bigger;
      bigger.reserve(plan_taken_.limit);
      bigger.assign(out_.body);
      wipe_string(out_.body);
      out_.body.swap(bigger);
    }
    out_.body.append(piece.data(), piece.size());
    if (plan_taken_.exact_length && out_.body.size() == *plan_taken_.exact_length) {
      framed_complete_ = true;
      return false;  // everything expected is here; the connection is not waited on
    }
    return true;
  }

  bool framed_complete() const { return framed_complete_; }
  const BodyPlan& plan() const { return plan_taken_; }

  bool reading() const { return reading_; }

 private:
  Exchange& out_;
  const std::function<BodyPlan(const ResponseHead&)>& plan_;
  BodyPlan plan_taken_;
  bool reading_ = false;
  bool framed_complete_ = false;
};

}  // namespace

// Moving a std::string may copy a short body instead of handing over its buffer, so the source
// string is passed to wipe_string as well.
Exchange::Exchange(Exchange&& other) noexcept
    : head_received(other.head_received),
      head(std::move(other.head)),
      body(std::move(other.body)),
      body_complete(other.body_complete),
      over_limit(other.over_limit),
      failure(std::move(other.failure)) {
  wipe_string(other.body);
}

Exchange::~Exchange() { wipe_string(body); }

Exchange exchange(const HttpClient& client, const HttpRequest& request,
                  const std::function<BodyPlan(const ResponseHead&)>& plan) {
  Exchange out;
  PlannedSink sink(out, plan);
  auto sent = client.send(request, sink);
  if (!sent) {
    out.failure = std::move(sent).error();
    return out;
  }
  // Together with the branch above, this keeps the rule that an Exchange without a head always
  // carries a failure, which send_session_request relies on.
  if (!out.head_received) {
    // The exchange ended without a complete response head: nothing usable was answered.
    HttpFailure failure{HttpFailure::Kind::Request};
    failure.url = request.url;
    out.failure = std::move(failure);
    return out;
  }
  if (sink.plan().exact_length) {
    // The body ended where the connection did; a shorter body is answered as it came
    // (`body_complete` false, no failure), for the caller to judge against its framing.
    out.body_complete = sink.framed_complete();
    return out;
  }
  // Without an exact length, the end of the transfer marks the end of the body. A plan that
  // declined the body leaves reading() false, so an unread body is not mistaken for an empty
  // complete one.
  out.body_complete = sink.reading() && !out.over_limit && !sent->stopped_by_sink;
  return out;
}

Result<ApiClient, ApiError> new_api_client(url::Url base_url, ApiClientOptions options) {
  // User info in the base URL would be sent along with every request and show in failure
  // descriptions; the settings already refuse it, and the client does too.
  if (base_url.cannot_be_a_base || base_url.query || base_url.fragment ||
      !base_url.username.empty() || !base_url.password.empty()) {
    return err(ApiError::invalid_response("invalid API base URL"));
  }
  if (base_url.scheme != "https") return err(ApiError::https_required());

  // The two clients differ only in their time-outs.
  const auto create = [&options](std::chrono::milliseconds total_timeout,
                                 std::chrono::milliseconds read_timeout) {
    HttpClientOptions http;
    http.connect_timeout = options.connect_timeout;
    http.total_timeout = total_timeout;
    http.read_timeout = read_timeout;
    http.user_agent = std::string(kUserAgent);
    // Not moved out of the options: the lambda runs twice, and the second client needs the same
    // roots.
    http.trusted_roots = options.trusted_roots;
    return HttpClient::create(std::move(http));
  };
  auto json_client = create(options.json_total_timeout, std::chrono::milliseconds{0});
  if (!json_client) return err(ApiError::network(json_client.error().description()));
  // A long download may rightly outlast any whole-request limit, so this client is bounded by its
  // read time-out instead.
  auto transfer_client = create(std::chrono::milliseconds{0}, options.transfer_read_timeout);
  if (!transfer_client) return err(ApiError::network(transfer_client.error().description()));

  // The accessors dereference both pointers unchecked, so an ApiClient is only put together once
  // both clients exist.
  ApiClient client;
  client.base_url_ = std::move(base_url);
  client.json_client_ = std::move(json_client).value();
  client.transfer_client_ = std::move(transfer_client).value();
  return client;
}

Result<url::Url, ApiError> api_endpoint_url(const url::Url& base_url, std::string_view path) {
  auto joined = url::join(base_url, path);
  if (!joined) return err(ApiError::invalid_response("invalid API endpoint"));
  return std::move(joined).value();
}

// The two flags are tested before the kind, so a body read that timed out is reported as a
// time-out and not as an interrupted transfer.
ApiError classify_request_error(const HttpFailure& failure, ApiOperation operation) {
  if (failure.timed_out) {
    return ApiError::unavailable(operation, TransportFailure::timed_out(), 1);
  }
  if (failure.connect_failed) {
    return ApiError::unavailable(operation, TransportFailure::connection_failed(), 1);
  }
  switch (failure.kind) {
    case HttpFailure::Kind::Request:
    case HttpFailure::Kind::Body:
    case HttpFailure::Kind::Decode:
      return ApiError::unavailable(operation, TransportFailure::transfer_interrupted(), 1);
    default:
      return ApiError::network(failure.description());
  }
}

// Takes no account of the kind: a broken body read, Unavailable under the request rule, is Network
// here.
ApiError classify_session_error(const HttpFailure& failure, ApiOperation operation) {
  if (failure.timed_out) {
    return ApiError::unavailable(operation, TransportFailure::timed_out(), 1);
  }
  if (failure.connect_failed) {
    return ApiError::unavailable(operation, TransportFailure::connection_failed(), 1);
  }
  return ApiError::network(failure.description());
}

SecretString bearer_header(const SecretString& token) {
  SecretString header("Authorization: Bearer ");
  header.append(token.view());
  return header;
}

// A declared length over the limit is refused before any byte is read; exactly 4096 is still
// accepted. With no declared length, the limit stops the read instead.
BodyPlan error_body_plan(const ResponseHead& head) {
  if (head.status != 403) return BodyPlan{false, 0};
  if (auto declared = head.content_length(); declared && *declared > kErrorBodyLimit) {
    return BodyPlan{false, 0};
  }
  return BodyPlan{true, kErrorBodyLimit};
}

// Falls back to the invalid-session answer whenever the body is cut short, malformed or names
// another error, so only an exact match yields the password reset. A 401 also lands here and takes
// the first return.
ApiError read_error_body(const Exchange& response) {
  if (response.head.status != 403 || !response.body_complete || response.failure) {
    return ApiError::retained_session_invalid();
  }
  auto value = json::parse(response.body);
  if (!value) return ApiError::retained_session_invalid();
  std::optional<std::string> error_code;
  const std::array<json::Field, 1> fields = {
      json::json_field("error", error_code, json::read_string)};
  // read_record's result tests true when reading failed.
  if (json::read_record(*value, "ErrorBody", fields, /*deny_unknown=*/false)) {
    return ApiError::retained_session_invalid();
  }
  if (error_code && *error_code == "password_reset_required") {
    return ApiError::password_reset_required();
  }
  return ApiError::retained_session_invalid();
}

// Overwrites any URL already in the request. A failure after the head is not an error here; it
// stays in the returned Exchange for the reader to judge.
Result<Exchange, ApiError> send_session_request(
    const ApiClient& client, std::string_view path, HttpRequest request, ApiOperation operation,
    const std::function<BodyPlan(const ResponseHead&)>& plan) {
  auto endpoint = api_endpoint_url(client.base_url(), path);
  if (!endpoint) return err(std::move(endpoint).error());
  request.url = endpoint->serialized;
  Exchange response = exchange(client.json_client(), request, plan);
  if (!response.head_received) return err(classify_session_error(*response.failure, operation));
  return response;
}

BodyPlan json_record_body_plan(const ResponseHead& head) {
  if (head.status == 401 || head.status == 403) return error_body_plan(head);
  if (head.status >= 200 && head.status <= 299) return BodyPlan{true, kJsonBodyLimit};
  return BodyPlan{false, 0};
}

// The status is judged before the transfer, so a 401 whose connection then broke still reports the
// session as invalid, and a 503 is Unavailable even though its body was never read.
Status<ApiError> read_json_record_answer(const Exchange& response, ApiOperation operation,
                                         std::string_view record_name,
                                         std::span<const json::Field> fields) {
  const std::uint16_t status = response.head.status;
  if (status == 401 || status == 403) return err(read_error_body(response));
  if (status < 200 || status > 299) return err(unexpected_status(operation, status));
  if (response.failure) return err(classify_session_error(*response.failure, operation));
  // A body over the limit stops the read without setting a failure, so one is made up here for the
  // classifier.
  if (!response.body_complete) {
    return err(classify_session_error(HttpFailure{HttpFailure::Kind::Body}, operation));
  }
  auto value = json::parse(response.body);
  if (!value || json::read_record(*value, record_name, fields, /*deny_unknown=*/false)) {
    return err(classify_session_error(HttpFailure::decode(), operation));
  }
  return ok_unit;
}

}  // namespace qelvo::api
