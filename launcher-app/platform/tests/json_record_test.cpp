/*
 * Reads parsed JSON into typed C++ values and checks both the results and the exact error texts.
 * Most record tests go through read_sample, which parses a text, describes the fields of Sample
 * with reader callbacks and lets read_record drive them. The later tests call read_record_as, the
 * single-value readers, read_variant and read_items directly. Failures come back as an Error,
 * whose position is part of the expected text wherever text() is compared.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/base/json.hpp"

namespace qelvo::json {
namespace {

// A small record: {"size": u64, "sha256": string, "port": u16 (optional)}.
struct Sample {
  std::uint64_t size = 0;
  std::string sha256;
  // Not zero, so a test can tell a port that was left out, which keeps 7, from one that was read.
  std::uint16_t port = 7;
};

// Returns the parser's error, the record reader's error or "<ok>". Fields read before a failure
// may already have been stored in `out`.
std::string read_sample(std::string_view text, Sample& out, bool deny_unknown = true) {
  auto parsed = parse(text);
  if (!parsed) return parsed.error().text();
  // The order here matters: it is the order of the values in the array form and of the names in
  // error messages. Each callback stores its value and returns nullopt, or passes on the reader's
  // error. The trailing `false` on `port` lets that field be absent.
  const Field fields[] = {
      {"size",
       [&](const Value& v) -> std::optional<Error> {
         auto r = read_u64(v);
         if (!r) return r.error();
         out.size = *r;
         return std::nullopt;
       }},
      {"sha256",
       [&](const Value& v) -> std::optional<Error> {
         auto r = read_string(v);
         if (!r) return r.error();
         out.sha256 = *r;
         return std::nullopt;
       }},
      {"port",
       [&](const Value& v) -> std::optional<Error> {
         auto r = read_u16(v);
         if (!r) return r.error();
         out.port = *r;
         return std::nullopt;
       },
       false},
  };
  if (auto e = read_record(*parsed, "Sample", fields, deny_unknown)) return e->text();
  return "<ok>";
}

TEST(JsonRecord, ReadsObjectFormInAnyOrder) {
  Sample s;
  EXPECT_EQ(read_sample("{\"sha256\":\"ab\",\"size\":5}", s), "<ok>");
  EXPECT_EQ(s.size, 5u);
  EXPECT_EQ(s.sha256, "ab");
  EXPECT_EQ(s.port, 7);
}

// Values are matched to fields by position, so 9 is the size and 80 the port.
TEST(JsonRecord, ReadsArrayForm) {
  Sample s;
  EXPECT_EQ(read_sample("[9,\"cd\",80]", s), "<ok>");
  EXPECT_EQ(s.size, 9u);
  EXPECT_EQ(s.port, 80);
  Sample t;
  EXPECT_EQ(read_sample("[9,\"cd\"]", t), "<ok>");  // optional trailing value left out
  EXPECT_EQ(t.port, 7);
}

TEST(JsonRecord, ReportsFieldErrorsWithTheReadersWording) {
  // The column depends on the kind of error. A missing field is reported at the closing brace, and
  // an unknown or duplicate one at the key's closing quote: the second "size" ends at column 16. A
  // wrong scalar is reported at its last character. A wrong list or map is reported one column
  // before its opening bracket: the `[` of the port stands at column 31 and the error says 30.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"size\":1}", "missing field `sha256` at line 1 column 10"},
      {"{}", "missing field `size` at line 1 column 2"},
      {"{\"size\":1,\"sha256\":\"a\",\"x\":1}",
       "unknown field `x`, expected one of `size`, `sha256`, `port` at line 1 column 26"},
      {"{\"Size\":1}",
       "unknown field `Size`, expected one of `size`, `sha256`, `port` at line 1 "
       "column 7"},
      {"{\"size\":1,\"size\":2}", "duplicate field `size` at line 1 column 16"},
      {"[1]", "invalid length 1, expected struct Sample with 3 elements at line 1 column 3"},
      {"[1,\"a\",2,3]", "trailing characters at line 1 column 10"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"{\"size\":\"1\",\"sha256\":\"a\"}",
       "invalid type: string \"1\", expected u64 at line 1 column 11"},
      {"{\"size\":-1,\"sha256\":\"a\"}",
       "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {"{\"size\":1.5,\"sha256\":\"a\"}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
      {"{\"size\":1,\"sha256\":\"a\",\"port\":70000}",
       "invalid value: integer `70000`, expected u16 at line 1 column 35"},
      {"{\"size\":1,\"sha256\":\"a\",\"port\":true}",
       "invalid type: boolean `true`, expected u16 at line 1 column 34"},
      {"{\"size\":1,\"sha256\":\"a\",\"port\":[1]}",
       "invalid type: sequence, expected u16 at line 1 column 30"},
      {"{\"size\":1,\"sha256\":{}}", "invalid type: map, expected a string at line 1 column 19"},
      {"{\"size\":1e3,\"sha256\":\"a\"}",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 11"},
  };
  for (const auto& [text, message] : cases) {
    Sample s;
    EXPECT_EQ(read_sample(text, s), message) << "input: " << text;
  }
}

// With deny_unknown off, an unknown field is passed over whatever its value, even when it occurs
// twice. A known field given twice is still refused, although both values are the same.
TEST(JsonRecord, UnknownFieldsMayBeSkipped) {
  Sample s;
  EXPECT_EQ(read_sample("{\"x\":[1,{\"y\":null}],\"size\":1,\"sha256\":\"a\",\"x\":2}", s, false),
            "<ok>");
  EXPECT_EQ(read_sample("{\"size\":1,\"size\":1,\"sha256\":\"a\"}", s, false),
            "duplicate field `size` at line 1 column 16");
}

// The wording depends on the number of names: one stands alone, two are joined by "or", three get
// "one of", and an empty list has a sentence of its own.
TEST(JsonRecord, ExpectedListWording) {
  std::array<std::string_view, 3> names{"a", "b", "c"};
  EXPECT_EQ(expected_one_of(std::span(names).first(1)), "expected `a`");
  EXPECT_EQ(expected_one_of(std::span(names).first(2)), "expected `a` or `b`");
  EXPECT_EQ(expected_one_of(names), "expected one of `a`, `b`, `c`");
  EXPECT_EQ(expected_one_of({}), "there are no fields");
}

TEST(JsonRecord, HiddenFieldsAreAcceptedButNotListed) {
  auto v = parse("{\"platform\":\"unix\",\"x\":1}");
  ASSERT_TRUE(v);
  std::uint64_t x = 0;
  // The second flag on `platform` hides it: the key is accepted, but messages neither list nor
  // count it. It has no callback, so its value is not handed to this code.
  const Field fields[] = {
      {"platform", nullptr, true, true},
      {"x",
       [&](const Value& val) -> std::optional<Error> {
         x = *read_u64(val);
         return std::nullopt;
       }},
  };
  // The result is an optional error, so false means that the record was read.
  EXPECT_FALSE(read_record_as(*v, "struct variant Stamp::Unix", fields));
  EXPECT_EQ(x, 1u);
  auto bad = parse("{\"platform\":\"unix\",\"y\":1}");
  EXPECT_EQ(read_record_as(*bad, "struct variant Stamp::Unix", fields)->text(),
            "unknown field `y`, expected `x` at line 1 column 22");
  // The expected length is 1 although two fields are described, as the hidden one is left out of
  // the count.
  auto arr = parse("[]");
  EXPECT_EQ(read_record_as(*arr, "struct variant Stamp::Unix", fields)->text(),
            "invalid length 0, expected struct variant Stamp::Unix with 1 elements at line 1 "
            "column 2");
}

// Each integer type is read at a limit it must accept, and most are also given the next number
// beyond it, which must be refused and not wrapped.
TEST(JsonRecord, TypedReadsAtTheirLimits) {
  EXPECT_EQ(*read_u8(*parse("255")), 255);
  EXPECT_EQ(read_u8(*parse("256")).error().message, "invalid value: integer `256`, expected u8");
  EXPECT_EQ(*read_u32(*parse("4294967295")), 4294967295u);
  EXPECT_EQ(read_u32(*parse("4294967296")).error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*read_u64(*parse("18446744073709551615")), UINT64_MAX);
  // Past the u64 range the parser holds the number as a double, so this is a wrong type and not a
  // value out of range.
  EXPECT_EQ(read_u64(*parse("18446744073709551616")).error().message,
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(*read_i64(*parse("-9223372036854775808")), INT64_MIN);
  // 2^63 is too large for i64 but still fits u64, so it stays an integer and the complaint is
  // about its value.
  EXPECT_EQ(read_i64(*parse("9223372036854775808")).error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  // Negative zero is held as a double, which keeps its sign, and so it is no integer even though
  // its value is 0.
  EXPECT_EQ(read_u16(*parse("-0")).error().message,
            "invalid type: floating point `-0.0`, expected u16");
  EXPECT_EQ(read_bool(*parse("1")).error().message,
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_string(*parse("\"a\\\"b\\n\"")).value(), "a\"b\n");
  EXPECT_EQ(read_u16(*parse("\"a\\\"b\\n\\u0001\"")).error().message,
            "invalid type: string \"a\\\"b\\n\\u{1}\", expected u16");
  EXPECT_EQ(read_secret(*parse("\"pw\"")).value().view(), "pw");
  EXPECT_EQ(read_string(*parse("0.000015")).error().message,
            "invalid type: floating point `0.000015`, expected a string");
  // The message changes to exponent form between 0.000015, which is still written out, and
  // 0.0000015.
  EXPECT_EQ(read_string(*parse("0.0000015")).error().message,
            "invalid type: floating point `1.5e-6`, expected a string");
  EXPECT_EQ(read_string(*parse("0.00015")).error().message,
            "invalid type: floating point `0.00015`, expected a string");
}

// A variant is written as its bare name or as an object with that name as key and null as value.
// The result is the name's index in the list, so "linux-proton" gives 1. Names are compared with
// case, and a number fits neither form.
TEST(JsonRecord, Variants) {
  const std::array<std::string_view, 2> platforms{"windows", "linux-proton"};
  EXPECT_EQ(*read_variant(*parse("\"linux-proton\""), platforms), 1u);
  EXPECT_EQ(*read_variant(*parse("{\"windows\":null}"), platforms), 0u);
  EXPECT_EQ(read_variant(*parse("\"Windows\""), platforms).error().text(),
            "unknown variant `Windows`, expected `windows` or `linux-proton` at line 1 column 9");
  EXPECT_EQ(read_variant(*parse("{\"x\":null}"), platforms).error().text(),
            "unknown variant `x`, expected `windows` or `linux-proton` at line 1 column 4");
  EXPECT_EQ(read_variant(*parse("{\"windows\":1}"), platforms).error().text(),
            "invalid type: integer `1`, expected unit at line 1 column 12");
  EXPECT_EQ(read_variant(*parse(" 5"), platforms).error().text(),
            "expected value at line 1 column 2");
}

// The callback gets the items of a list, here adding 1, 2 and 3 to 6, and an error it returns
// becomes the result of read_items.
TEST(JsonRecord, Items) {
  std::uint64_t sum = 0;
  auto add = [&](const Value& v) -> std::optional<Error> {
    auto r = read_u64(v);
    if (!r) return r.error();
    sum += *r;
    return std::nullopt;
  };
  EXPECT_FALSE(read_items(*parse("[1,2,3]"), add));
  EXPECT_EQ(sum, 6u);
  EXPECT_EQ(read_items(*parse("[1,\"x\"]"), add)->text(),
            "invalid type: string \"x\", expected u64 at line 1 column 6");
  // The map opens at column 1 and is reported one column before that, hence column 0.
  EXPECT_EQ(read_items(*parse("{}"), add)->text(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace qelvo::json
