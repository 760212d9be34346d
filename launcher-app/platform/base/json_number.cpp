/*
 * Turns the text of a JSON number into an exact 64-bit integer or a double, and a double back into
 * text for messages. classify_number first adds up plain digits as an unsigned integer, and falls
 * back to parse_double when the literal has a fraction or an exponent or does not fit. A magnitude
 * too large for a double comes out as infinity, which the caller has to test for, as the parser
 * does. The functions share no state and can be called in any order.
 */
#include "platform/base/json_number.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace qelvo::json::detail {

namespace {

// Parses a finite double from a JSON number literal; out-of-range magnitudes give infinity or 0.
double parse_double(std::string_view literal) {
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  (void)ptr;
  // On a range error from_chars leaves the value untouched and does not say which way it failed,
  // so the code below tells overflow from underflow by the literal itself.
  if (ec != std::errc::result_out_of_range) return value;
  // Overflow or underflow: estimate the decimal magnitude from the digits and the exponent.
  const bool negative = !literal.empty() && literal.front() == '-';
  long long int_digits = 0;
  bool leading = true;
  long long frac_zeros = 0;
  std::size_t k = negative ? 1 : 0;
  for (; k < literal.size() && literal[k] >= '0' && literal[k] <= '9'; ++k) {
    if (leading && literal[k] == '0') continue;
    leading = false;
    ++int_digits;
  }
  if (k < literal.size() && literal[k] == '.') {
    ++k;
    for (; k < literal.size() && literal[k] >= '0' && literal[k] <= '9'; ++k) {
      if (int_digits == 0 && literal[k] == '0')
        ++frac_zeros;
      else if (int_digits == 0)
        break;
    }
    while (k < literal.size() && literal[k] >= '0' && literal[k] <= '9') ++k;
  }
  long long exponent = 0;
  if (k < literal.size() && (literal[k] == 'e' || literal[k] == 'E')) {
    ++k;
    bool exp_negative = false;
    if (k < literal.size() && (literal[k] == '+' || literal[k] == '-'))
      exp_negative = literal[k++] == '-';
    for (; k < literal.size(); ++k) {
      // Once the exponent reaches 1,000,000,000 further digits are dropped, so it stays below
      // 10,000,000,000 and cannot overflow a long long.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[k] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  // "1e400" gives 1 + 400 = 401 and so infinity; "0.001e-400" gives -2 - 400 = -402 and so 0. The
  // sign is enough, because from_chars has already found the value out of range.
  const long long magnitude = (int_digits > 0 ? int_digits : -frac_zeros) + exponent;
  const double result = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

}  // namespace

NumberInfo classify_number(std::string_view literal) {
  NumberInfo info;
  const bool fractional = literal.find_first_of(".eE") != std::string_view::npos;
  if (!fractional) {
    const bool negative = literal.front() == '-';
    std::string_view digits = negative ? literal.substr(1) : literal;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : digits) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, since unsigned arithmetic would wrap silently. After
      // 1844674407370955161 a next digit of 5 still fits (the maximum ends in 1615), while a 6
      // overflows.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        info.kind = NumberKind::Unsigned;
        info.u = magnitude;
        info.f = static_cast<double>(magnitude);
        return info;
      }
      // A negative zero and magnitudes beyond the signed range are doubles.
      constexpr std::uint64_t limit = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= limit) {
        info.kind = NumberKind::Signed;
        // 2^63 does not fit a positive int64_t, so "-9223372036854775808" is mapped straight to
        // the minimum instead of being cast and negated.
        info.i = magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
        info.f = static_cast<double>(info.i);
        return info;
      }
      if (magnitude == 0) {
        // The kind keeps its default of Float, so the integer readers refuse "-0".
        info.f = -0.0;
        return info;
      }
    }
  }
  info.f = parse_double(literal);
  return info;
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest digits in scientific form, e.g. "1.2345e+02", then laid out by the decimal exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // stoi accepts the sign and the leading zero, so "+02" gives 2. For 123.45 the digits are
  // "12345" and kk is 3, which puts the point after the third digit.
  int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // value = 0.digits * 10^kk
  if (digits == "0") return out + "0.0";
  // Plain notation ends at 16 integer digits: 1e15 prints as "1000000000000000.0", 1e16 as "1e16".
  if (0 <= exp10 && kk <= 16) {
    if (length <= kk) {
      out += digits;
      out.append(static_cast<std::size_t>(kk - length), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(kk));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(kk));
    }
  } else if (-5 < kk && kk <= 0) {
    // 0.00012 has kk = -3 and prints as "0.", three zeros and "12". The smallest kk here is -4, so
    // 0.00001 stays plain and 0.000001 becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
  return out;
}

}  // namespace qelvo::json::detail
