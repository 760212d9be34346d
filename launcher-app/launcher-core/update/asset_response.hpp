// The strict transfer checks of a content blob: its URL, the head of an asset response (type,
// encoding, entity tag, length), the Content-Range of a partial (206) and of a refused-range (416)
// answer, and the text of a failed transfer. They only read what they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/api/api_error.hpp"
#include "launcher-core/api/http_client.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/update/content_blob_error.hpp"
#include "launcher-core/url/url.hpp"
#include "platform/base/result.hpp"

namespace qelvo::update {

// "/content/assets/" + digest joined onto the API base URL (the absolute path replaces any path
// of the base); a failed join is InvalidResponse "invalid API endpoint".
Result<std::string, api::ApiError> blob_asset_url(const url::Url& base, std::string_view sha256);

// The entity tag the service gives a blob: "\"sha256-" + sha256 + "\"".
std::string blob_entity_tag(std::string_view sha256);

// In order, the first failure being InvalidHeaders: Content-Type exactly
// "application/octet-stream"; every Content-Encoding (may be absent) "identity" in any ASCII case;
// the first ETag exactly the blob's entity tag; the first Content-Length an unsigned decimal
// (optional "+") equal to identity.size - offset. Header values must be valid text (tab or
// 0x20..0x7E).
Status<ContentBlobError> check_asset_response_headers(const api::ResponseHead& head,
                                                      const files::FileIdentity& identity,
                                                      std::uint64_t offset);

// A 206 answer's Content-Range: "bytes first-last/total" with first == offset, last == size - 1,
// total == size; anything else (absent included) is InvalidContentRange.
Status<ContentBlobError> parse_asset_content_range(std::optional<std::string_view> value,
                                                   std::uint64_t offset, std::uint64_t size);

// A 416 answer's Content-Range: exactly "bytes */" + size; else InvalidContentRange.
Status<ContentBlobError> content_range_matches_size(std::optional<std::string_view> value,
                                                    std::uint64_t size);

// TemporarilyUnavailable with "<reason>; GET attempts: <attempts>", the reason "asset request timed
// out", "could not connect to the asset endpoint" or "asset transfer failed: <description>".
ContentBlobError describe_asset_transfer_error(const api::HttpFailure& failure,
                                               std::uint32_t attempts);

// Every byte a tab or in 0x20..0x7E.
bool is_valid_header_text(std::string_view value);
// Optional leading "+", then one or more digits, no overflow.
std::optional<std::uint64_t> parse_header_decimal(std::string_view text);

}  // namespace qelvo::update
