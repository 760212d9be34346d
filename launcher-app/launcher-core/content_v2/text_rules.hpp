// Text rules of content records: release identifiers and UTC timestamps.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "launcher-core/content_v2/error.hpp"
#include "platform/base/utc_instant.hpp"

namespace qelvo::content_v2 {

using UtcTime = std::chrono::system_clock::time_point;

// 1..=max characters of a-z, 0-9, "." and "-", starting with a-z or 0-9; else IdentifierInvalid.
ContentStatus check_identifier(std::string_view text, std::size_t max);

// Exactly YYYY-MM-DDTHH:MM:SSZ naming an existing UTC date-time, a leap second only at the end of a
// month (read as the last instant of its minute); else TimestampInvalid.
ContentResult<UtcInstant> parse_utc_timestamp(std::string_view text);

}  // namespace qelvo::content_v2
