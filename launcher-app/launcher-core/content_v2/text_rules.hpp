// Text rules of content records: release identifiers and UTC timestamps.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "launcher-core/content_v2/error.hpp"

namespace qelvo::content_v2 {

using UtcInstant = std::chrono::sys_seconds;
using UtcTime = std::chrono::system_clock::time_point;

// 1..=max characters of a-z, 0-9, "." and "-", starting with a-z or 0-9; else IdentifierInvalid.
ContentStatus check_identifier(std::string_view text, std::size_t max);

// Exactly YYYY-MM-DDTHH:MM:SSZ naming an existing UTC date-time; else TimestampInvalid.
ContentResult<UtcInstant> parse_utc_timestamp(std::string_view text);

}  // namespace qelvo::content_v2
