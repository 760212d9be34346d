// RFC 3339 date-times ("2026-01-02T03:04:05.678+01:00") read as UTC instants.
//
// Accepted: a four-digit year, a month and a day that exist in the proleptic Gregorian calendar,
// hours 00-23, minutes 00-59, seconds 00-59, an optional fraction of one or more digits, and "Z" or
// a numeric offset of hours 00-23 and minutes 00-59. Beyond RFC 3339 itself, "t" or a blank may
// stand for "T", and "z" for "Z".
//
// A leap second (second 60) is read only where RFC 3339 allows one: at the end of a month, in the
// minute 23:59 of its last day in UTC, which an offset shifts like any other time. It names the
// last instant of its minute (UtcInstant::kLeapSecond), whatever fraction it is written with.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/utc_instant.hpp"

namespace qelvo {

// The instant the text names; none for anything else.
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

}  // namespace qelvo
