#include "launcher-core/update/asset_response.hpp"

#include "launcher-core/api/api_client.hpp"
#include "platform/base/ascii.hpp"

namespace qelvo::update {
Result<std::string, api::ApiError> blob_asset_url(const url::Url& base, std::string_view sha256) {
  auto joined = api::api_endpoint_url(base, "/content/assets/" + std::string(sha256));
  if (!joined) return err(std::move(joined).error());
  return std::move(joined->serialized);
}

std::string blob_entity_tag(std::string_view sha256) {
  return "\"sha256-" + std::string(sha256) + "\"";
}

bool is_valid_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_header_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10u, &n) ||
        __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

Status<ContentBlobError> check_asset_response_headers(const api::ResponseHead& head,
                                                      const files::FileIdentity& identity,
                                                      std::uint64_t offset) {
  const auto refuse = [] { return err(ContentBlobError::invalid_headers()); };
  auto type = head.header("Content-Type");
  if (!type || type->empty() || !is_valid_header_text(*type) ||
      *type != "application/octet-stream") {
    return refuse();
  }
  for (std::string_view encoding : head.headers_named("Content-Encoding")) {
    if (encoding.empty() || !is_valid_header_text(encoding) ||
        !ascii::iequal(encoding, "identity")) {
      return refuse();
    }
  }
  auto etag = head.header("ETag");
  if (!etag || !is_valid_header_text(*etag) || *etag != blob_entity_tag(identity.sha256)) {
    return refuse();
  }
  auto length = head.header("Content-Length");
  if (!length || length->empty() || !is_valid_header_text(*length)) return refuse();
  auto value = parse_header_decimal(*length);
  if (!value || offset > identity.size || *value != identity.size - offset) return refuse();
  return ok_unit;
}

Status<ContentBlobError> parse_asset_content_range(std::optional<std::string_view> value,
                                                   std::uint64_t offset, std::uint64_t size) {
  const auto refuse = [] { return err(ContentBlobError::invalid_content_range()); };
  if (!value || !is_valid_header_text(*value)) return refuse();
  std::string_view v = *value;
  if (!v.starts_with("bytes ")) return refuse();
  v.remove_prefix(6);
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return refuse();
  const std::string_view range = v.substr(0, slash);
  const std::string_view total_text = v.substr(slash + 1);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return refuse();
  auto first = parse_header_decimal(range.substr(0, dash));
  auto last = parse_header_decimal(range.substr(dash + 1));
  auto total = parse_header_decimal(total_text);
  if (!first || !last || !total || size == 0) return refuse();
  if (*first != offset || *last != size - 1 || *total != size || *last < *first) return refuse();
  return ok_unit;
}

Status<ContentBlobError> content_range_matches_size(std::optional<std::string_view> value,
                                                    std::uint64_t size) {
  if (!value || !is_valid_header_text(*value) || *value != "bytes */" + std::to_string(size)) {
    return err(ContentBlobError::invalid_content_range());
  }
  return ok_unit;
}

ContentBlobError describe_asset_transfer_error(const api::HttpFailure& failure,
                                               std::uint32_t attempts) {
  std::string reason;
  if (failure.timed_out) {
    reason = "asset request timed out";
  } else if (failure.connect_failed) {
    reason = "could not connect to the asset endpoint";
  } else {
    reason = "asset transfer failed: " + failure.description();
  }
  return ContentBlobError::temporarily_unavailable(reason + "; GET attempts: " +
                                                   std::to_string(attempts));
}

}  // namespace qelvo::update
