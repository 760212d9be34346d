/*
 * Checks the hex and base64 converters against fixed texts, then base64 against itself in a round
 * trip. Encoders return strings, while decoders return a value that tests false when the input is
 * refused. The tests therefore dereference a result where success is expected and use EXPECT_FALSE
 * where refusal is.
 */
#include "platform/base/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qelvo::encoding {
namespace {

std::string bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Hex, RoundTrip) {
  // The explicit length 4 keeps the leading zero byte, where a plain C string would end at once.
  EXPECT_EQ(to_hex(std::string_view("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(to_hex(""), "");
  // Decoding takes digits of either case, though to_hex writes lower case.
  EXPECT_EQ(bytes(*from_hex("007F80fF")), std::string("\x00\x7f\x80\xff", 4));
  EXPECT_EQ(from_hex("")->size(), 0u);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("0g"));
  EXPECT_FALSE(from_hex(" 0"));
}

TEST(Hex, LowerSha256) {
  const std::string ok(64, 'a');
  EXPECT_TRUE(is_lower_sha256_hex(ok));
  EXPECT_TRUE(
      is_lower_sha256_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_lower_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_lower_sha256_hex(std::string(65, 'a')));
  EXPECT_FALSE(is_lower_sha256_hex(std::string(63, 'a') + "A"));
  EXPECT_FALSE(is_lower_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(Base64, Encodes) {
  EXPECT_EQ(to_base64("", 0), "");
  EXPECT_EQ(to_base64("f", 1), "Zg==");
  EXPECT_EQ(to_base64("fo", 2), "Zm8=");
  EXPECT_EQ(to_base64("foo", 3), "Zm9v");
  EXPECT_EQ(to_base64("\xff\xfe\xfd\xfc", 4), "//79/A==");
}

TEST(Base64, DecodesOnlyTheStrictForm) {
  EXPECT_EQ(bytes(*from_base64_strict("")), "");
  EXPECT_EQ(bytes(*from_base64_strict("Zg==")), "f");
  EXPECT_EQ(bytes(*from_base64_strict("Zm8=")), "fo");
  EXPECT_EQ(bytes(*from_base64_strict("Zm9vYmFy")), "foobar");
  EXPECT_EQ(bytes(*from_base64_strict("//79/A==")), "\xff\xfe\xfd\xfc");
  // In "Zh==" the `h` is 33, binary 100001: two bits finish the byte and the last four, 0001,
  // should be zero. "Zg==" has 100000 there and decodes to "f".
  const char* refused[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Zh==",      // pad bits not zero
      "Zm9=",      // pad bits not zero
      "Zm 9v",     // white space
      "Zm9v\n",    // trailing line end
      " Zm9v",     // leading blank
      "Zm-v",      // URL-safe alphabet
      "Zm_v",      // URL-safe alphabet
      "Z===",      // too much padding
      "====",      // nothing but padding
      "Zg==Zg==",  // padding in the middle
      "Zm=v",      // padding in the middle
  };
  for (const char* text : refused) EXPECT_FALSE(from_base64_strict(text)) << text;
}

// Lengths 0 to 69 pass through each remainder modulo 3, so no, one and two padding signs all
// occur. The added bytes wrap modulo 256 and take in values above 127.
TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int n = 0; n < 70; ++n) {
    const std::string encoded = to_base64(data.data(), data.size());
    auto decoded = from_base64_strict(encoded);
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(bytes(*decoded), data);
    data.push_back(static_cast<char>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace qelvo::encoding
