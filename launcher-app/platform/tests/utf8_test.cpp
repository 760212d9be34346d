/*
 * Checks decoding, encoding, validation, repair and white-space trimming of UTF-8 text against
 * tables of byte sequences. Well-formed characters must survive a round trip through decode and
 * append, while ill-formed ones must yield the replacement character and a length. Two ways of
 * passing broken input are kept apart: decode reports a whole subpart, whereas next moves on by a
 * single byte.
 */
#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qelvo::utf8 {
namespace {

constexpr std::string_view kR = kReplacementBytes;

TEST(Utf8, DecodesWellFormedCharacters) {
  struct Case {
    std::string_view text;
    char32_t code_point;
    std::size_t length;
  };
  // The rows sit on the edges of the encoded lengths: 0x7FF is the last two-byte character and
  // 0x800 the first of three bytes. 0xD7FF and 0xE000 are the neighbours of the surrogate range.
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.text, 0);
    EXPECT_TRUE(d.valid) << c.text;
    EXPECT_EQ(d.code_point, c.code_point) << c.text;
    EXPECT_EQ(d.length, c.length) << c.text;
    std::string encoded;
    append(encoded, c.code_point);
    EXPECT_EQ(encoded, c.text);
  }
}

TEST(Utf8, IllFormedSequencesReportTheirMaximalSubpart) {
  struct Case {
    std::string_view text;
    std::size_t subpart;
  };
  // The subpart ends before the first byte that cannot continue the sequence. E2 82 is a good
  // start, so "Z" cuts it at 2; after E0 a second byte of 80 is already out of range, so only the
  // lead counts.
  const Case cases[] = {
      {"\x80", 1},              // a lone continuation byte
      {"\xC0\xAF", 1},          // overlong lead
      {"\xC2", 1},              // cut short
      {"\xE2\x82", 2},          // cut short after one continuation byte
      {"\xE2\x82Z", 2},         // interrupted
      {"\xE0\x80\x80", 1},      // overlong three-byte form
      {"\xED\xA0\x80", 1},      // surrogate
      {"\xF0\x8F\xBF\xBF", 1},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 1},  // above U+10FFFF
      {"\xF5\x80", 1},          // never a lead byte
      {"\xF0\x9F\x98", 3},      // cut short after two continuation bytes
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.text, 0);
    EXPECT_FALSE(d.valid) << c.text;
    EXPECT_EQ(d.code_point, kReplacement);
    EXPECT_EQ(d.length, c.subpart) << c.text;
    EXPECT_FALSE(is_valid(c.text));
  }
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("caf\xC3\xA9 \xF0\x9F\x98\x80"));
}

TEST(Utf8, NextPassesOneByteOfAnIllFormedSequence) {
  // The broken E2 82 takes two calls: the first stops at index 2, the second reads the lone 82 and
  // stops at 3, where C3 A9 decodes whole and ends at 5.
  const std::string_view text = "a\xE2\x82\xC3\xA9";
  std::size_t at = 0;
  EXPECT_EQ(next(text, at), U'a');
  EXPECT_EQ(next(text, at), kReplacement);
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(next(text, at), kReplacement);
  EXPECT_EQ(next(text, at), 0xE9u);
  EXPECT_EQ(at, text.size());
}

TEST(Utf8, ToValidReplacesPerByteOrPerSubpart) {
  // E2 82 is one subpart of two bytes, so it becomes two replacements by byte but one by subpart.
  // FF is a single byte and gives one either way.
  const std::string_view text = "a\xE2\x82z\xFF\xC3\xA9";
  EXPECT_EQ(to_valid(text, Substitute::EachByte),
            "a" + std::string(kR) + std::string(kR) + "z" + std::string(kR) + "\xC3\xA9");
  EXPECT_EQ(to_valid(text, Substitute::EachSubpart),
            "a" + std::string(kR) + "z" + std::string(kR) + "\xC3\xA9");
  EXPECT_EQ(to_valid("plain", Substitute::EachSubpart), "plain");
}

TEST(Utf8, WhiteSpaceIsTheUnicodeSetAndTrimmingKeepsIllFormedBytes) {
  for (char32_t cp : {U'\t', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                      char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x202F},
                      char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(is_white_space(cp)) << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'a', char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}, kReplacement}) {
    EXPECT_FALSE(is_white_space(cp)) << static_cast<unsigned>(cp);
  }
  // U+3000 in front and U+2029 behind are trimmed, while the no-break space between "name" and "x"
  // stays because only the ends are cut.
  EXPECT_EQ(trim_white_space(" \xE3\x80\x80 name\xC2\xA0x \xE2\x80\xA9\t"), "name\xC2\xA0x");
  EXPECT_EQ(trim_white_space("\xC2\x85\xE2\x80\x8A"), "");
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_TRUE(has_white_space("login\xE2\x80\x80host"));
  EXPECT_FALSE(has_white_space("login.host"));
  EXPECT_FALSE(has_white_space("\xC2\x05"));  // ill-formed, not U+0085
}

}  // namespace
}  // namespace qelvo::utf8
