#include "launcher-core/api/service_status.hpp"

#include <array>

#include "launcher-core/api/text_rules.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"

namespace qelvo::api {
namespace {

Err<ApiError> fail(ApiError e) { return err(std::move(e)); }

constexpr ApiOperation kOperation = ApiOperation::LoginStatus;

std::string named(std::string_view what) {
  return std::string(api_operation_name(kOperation)) + std::string(what);
}

// Whether UTF-8 text holds a character from U+0000 to U+001F or from U+007F to U+009F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Status<ApiError> validate_launcher_status(const LauncherStatus& status) {
  bool ok = !status.game_available || status.available;
  if (ok && status.message) {
    auto length = count_scalar_values(*status.message);
    ok = length && *length <= 256 && !has_control_character(*status.message);
  }
  if (!ok) return fail(ApiError::invalid_response("invalid launcher status response"));
  return ok_unit;
}

Result<LauncherStatus, ApiError> request_launcher_status(const ApiClient& client,
                                                         const std::atomic<bool>* cancel) {
  auto endpoint = api_endpoint_url(client.base_url(), "/api/status");
  if (!endpoint) return fail(std::move(endpoint).error());
  HttpRequest request;
  request.url = endpoint->serialized;
  request.cancel = cancel;
  bool declared_too_large = false;
  Exchange response = exchange(
      client.json_client(), request, [&declared_too_large](const ResponseHead& head) -> BodyPlan {
        if (head.status != 200 && head.status != 503) return BodyPlan{false, 0};
        // A declared length over the bound ends the exchange before any of the body is read, so
        // a service that declares more than it sends is not waited on. A value that does not read
        // as a length counts as no declaration; the bound on what is read still holds.
        const auto declared = head.header("Content-Length");
        const auto length = declared ? read_length_value(*declared) : std::nullopt;
        if (length && *length > kStatusBodyLimit) {
          declared_too_large = true;
          return BodyPlan{false, 0};
        }
        return BodyPlan{true, kStatusBodyLimit};
      });
  if (!response.head_received) return fail(classify_request_error(*response.failure, kOperation));
  const std::uint16_t status = response.head.status;
  if (status != 200 && status != 503) return fail(unexpected_status(kOperation, status));
  if (declared_too_large || response.over_limit) {
    return fail(ApiError::invalid_response(named(" response is too large")));
  }
  if (response.failure) return fail(classify_request_error(*response.failure, kOperation));

  LauncherStatus result;
  auto invalid_json = [] {
    return fail(ApiError::invalid_response(named(" returned invalid JSON")));
  };
  auto value = json::parse(response.body);
  if (!value) return invalid_json();
  // In member order: the array form reads the members by position.
  const std::array<json::Field, 3> fields = {
      json::json_field("available", result.available, json::read_bool),
      json::json_field("gameAvailable", result.game_available, json::read_bool),
      json::Field{"message",
                  [&result](const json::Value& v) -> std::optional<json::Error> {
                    if (v.is_null()) {
                      result.message.reset();
                      return std::nullopt;
                    }
                    auto s = json::read_string(v);
                    if (!s) return s.error();
                    result.message = std::move(s).value();
                    return std::nullopt;
                  },
                  /*required=*/false},
  };
  if (json::read_record(*value, "LauncherStatus", fields, /*deny_unknown=*/false)) {
    return invalid_json();
  }
  auto valid = validate_launcher_status(result);
  if (!valid) return fail(std::move(valid).error());
  return result;
}

}  // namespace qelvo::api
