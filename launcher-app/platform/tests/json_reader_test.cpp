/*
 * Feeds JSON texts to parse and checks the Value tree, the source positions and the exact error
 * wording. A successful parse is examined through the typed views and the member and item lists, a
 * refused one through the text of its Error, which parse_error extracts. The last tests follow
 * what becomes of a string's characters when it is taken as a secret or its Value is destroyed.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "platform/base/json.hpp"

namespace qelvo::json {
namespace {

// Turns either outcome into one string, "<ok>" on success, so that a text wrongly accepted shows
// up as a plain mismatch with the expected message.
std::string parse_error(std::string_view text, const ReadOptions& options = {}) {
  auto r = parse(text, options);
  if (r) return "<ok>";
  return r.error().text();
}

TEST(JsonReader, ReadsEveryKindOfValue) {
  auto r = parse(
      " {\"a\": [1, -2, 3.5, true, false, null], \"b\": {\"c\": \"d\\n\\u00e9\\ud83d\\ude00\"}} "
      "\r\n\t");
  ASSERT_TRUE(r) << r.error().text();
  const Value& v = *r;
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members().size(), 2u);
  const Value* a = v.find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items().size(), 6u);
  EXPECT_EQ(a->items()[0].as_u64(), 1u);
  EXPECT_EQ(a->items()[1].as_i64(), -2);
  EXPECT_FALSE(a->items()[1].as_u64());
  EXPECT_FALSE(a->items()[2].as_u64());
  EXPECT_DOUBLE_EQ(*a->items()[2].as_f64(), 3.5);
  EXPECT_TRUE(a->items()[3].as_bool());
  EXPECT_FALSE(a->items()[4].as_bool());
  EXPECT_TRUE(a->items()[5].is_null());
  EXPECT_EQ(v.find("b")->find("c")->text(), "d\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v.find("zz"), nullptr);
}

// An integer view answers only when the number was read as an integer and fits the type. 1.0 and
// 1e2 have whole values but are written as floating point, so they give no integer.
TEST(JsonReader, IntegerViewsAreExact) {
  EXPECT_EQ(parse("18446744073709551615")->as_u64(), UINT64_MAX);
  // One more than UINT64_MAX, which must come back as no value and not wrap to 0.
  EXPECT_FALSE(parse("18446744073709551616")->as_u64());
  EXPECT_EQ(parse("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_FALSE(parse("-9223372036854775809")->as_i64());
  EXPECT_FALSE(parse("1.0")->as_u64());
  EXPECT_FALSE(parse("1e2")->as_u64());
  EXPECT_FALSE(parse("-0")->as_i64());  // read as a double, like any negative zero
  EXPECT_EQ(parse("9223372036854775807")->as_i64(), INT64_MAX);
}

TEST(JsonReader, RemembersPositions) {
  auto r = parse("{\n  \"key\": \"value\",\n  \"n\": [1]\n}");
  ASSERT_TRUE(r);
  const Member& m = r->members()[0];
  EXPECT_EQ(m.key_end.line, 2u);
  EXPECT_EQ(m.key_end.column, 7u);
  EXPECT_EQ(m.value.start().column, 10u);
  EXPECT_EQ(m.value.end().line, 2u);
  EXPECT_EQ(m.value.end().column, 16u);
  EXPECT_EQ(r->members()[1].value.start().line, 3u);
  EXPECT_EQ(r->members()[1].value.start().column, 8u);
  EXPECT_EQ(r->end().line, 4u);
  EXPECT_EQ(r->end().column, 1u);
}

struct SyntaxCase {
  const char* text;
  const char* message;
};

TEST(JsonReader, SyntaxErrorsUseTheReadersWording) {
  // Columns count bytes. At the end of the input the column is the number of bytes read on that
  // line, so the empty text gives column 0. Bad UTF-8 is reported at the closing quote: the bytes
  // C3 28 fill columns 2 and 3, and the error names column 4. A wrong character in a literal is
  // named itself, as the `x` of "nulx" at column 4.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"+1", "expected value at line 1 column 1"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
  };
  for (const SyntaxCase& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message) << "input: " << c.text;
  }
}

// The lengths are given because a view made from a bare C string would stop at the zero byte and
// hide it from the parser. After a finished value, a zero byte counts as trailing text, not as the
// end of the input.
TEST(JsonReader, RefusesNulInsideAndAfterTheValue) {
  EXPECT_EQ(parse_error(std::string_view("\"a\0\"", 4)),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3");
  EXPECT_EQ(parse_error(std::string_view("{}\0", 3)), "trailing characters at line 1 column 3");
}

TEST(JsonReader, LimitsNesting) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(ok), "<ok>");
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  // None of these brackets is closed, yet the error is the depth limit at column 129 and not an
  // end of input, which shows that reading stops at the limit.
  const std::string very_deep(100000, '[');  // must not exhaust the stack
  EXPECT_EQ(parse_error(very_deep), "recursion limit exceeded at line 1 column 129");
  ReadOptions shallow;
  // The object is level 1 and the list level 2, so the inner object at column 7 is the first one
  // too deep.
  shallow.max_depth = 2;
  EXPECT_EQ(parse_error("{\"a\":[{}]}", shallow), "recursion limit exceeded at line 1 column 7");
}

// The parser keeps both members; it is read_record that reports a duplicate field.
TEST(JsonReader, KeepsDuplicateKeysForTheRecordReader) {
  auto r = parse("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->members().size(), 2u);
}

// A default position adds nothing to the message, while a set one is appended as line and column.
TEST(JsonReader, ErrorTextWithoutPosition) {
  Error e{"plain", {}};
  EXPECT_EQ(e.text(), "plain");
  Error p{"msg", {3, 9}};
  EXPECT_EQ(p.text(), "msg at line 3 column 9");
}

TEST(JsonReader, SecretsMoveOutOfTheValue) {
  auto r = parse("{\"token\":\"s3cr3t-token-longer-than-a-short-string\"}");
  ASSERT_TRUE(r);
  Value& token = r->members()[0].value;
  // The text is moved out, not copied: the secret holds it and the value it came from is left
  // empty.
  SecretString secret = token.take_secret();
  EXPECT_EQ(secret.view(), "s3cr3t-token-longer-than-a-short-string");
  EXPECT_TRUE(token.text().empty());
}

TEST(JsonReader, DestroyedValuesLeaveNoText) {
  auto r = parse("\"pw12345\"");
  ASSERT_TRUE(r);
  // The value is built in a buffer of the test's own, so the explicit destructor call ends the
  // object without releasing its memory. The bounds checks on `p` stop the test if the text lies
  // elsewhere, since the loop would then read memory that is already freed.
  alignas(Value) unsigned char storage[sizeof(Value)];
  Value* v = new (storage) Value(std::move(*r));
  const char* p = v->text().data();
  // A short text lives inside the object, which outlives the destructor call here.
  ASSERT_GE(p, reinterpret_cast<const char*>(storage));
  ASSERT_LT(p, reinterpret_cast<const char*>(storage + sizeof storage));
  v->~Value();
  // Seven is the length of pw12345; each of its bytes must have been overwritten with zero.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(p[i], 0) << i;
}

}  // namespace
}  // namespace qelvo::json
