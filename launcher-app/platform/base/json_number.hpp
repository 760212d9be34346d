// How the JSON reader classifies a number literal: a non-negative integer that fits 64 bits, a
// negative integer that fits 64 bits, or anything else (fraction, exponent, out of range, "-0"),
// which is read as a double. Internal to the JSON code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelvo::json::detail {

enum class NumberKind { Unsigned, Signed, Float };

struct NumberInfo {
  NumberKind kind = NumberKind::Float;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// `literal` is a syntactically valid JSON number.
NumberInfo classify_number(std::string_view literal);

// Shortest round-trip text of a double in the reader's style: "1.5", "100.0", "-0.0", "1e20",
// "1.5e-7".
std::string format_double(double value);

}  // namespace qelvo::json::detail
