#include <gtest/gtest.h>

#include <string>

#include "platform/base/json.hpp"

namespace qelvo::json {
namespace {

Value sample() {
  Value v = Value::object();
  v.set("zeta", Value::number(1))
      .set("alpha", Value::string("a\"b\\c\n\x01/\x7F"))
      .set("mid", Value::object()
                      .set("y", Value::boolean(true))
                      .set("b", Value::null())
                      .set("list", Value::array().push(Value::number(-3)).push(Value::array()))
                      .set("empty", Value::object()));
  return v;
}

TEST(JsonWriter, CompactKeepsInsertionOrder) {
  EXPECT_EQ(write_compact(sample()),
            "{\"zeta\":1,\"alpha\":\"a\\\"b\\\\c\\n\\u0001/\x7F\",\"mid\":{\"y\":true,\"b\":null,"
            "\"list\":[-3,[]],\"empty\":{}}}");
}

TEST(JsonWriter, CanonicalSortsKeysBytewise) {
  Value v = sample();
  v.set("Zulu", Value::number(std::uint64_t{18446744073709551615u}));
  v.set("\xC3\xA9t\xC3\xA9", Value::number(0));
  EXPECT_EQ(write_canonical(v),
            "{\"Zulu\":18446744073709551615,\"alpha\":\"a\\\"b\\\\c\\n\\u0001/\x7F\","
            "\"mid\":{\"b\":null,\"empty\":{},\"list\":[-3,[]],\"y\":true},\"zeta\":1,"
            "\"\\u00e9t\\u00e9\":0}");
}

TEST(JsonWriter, CanonicalEscapesControlCharacters) {
  Value v = Value::string(std::string("\b\t\n\f\r\x1f\x00", 7));
  EXPECT_EQ(write_canonical(v), "\"\\b\\t\\n\\f\\r\\u001f\\u0000\"");
}

TEST(JsonWriter, CanonicalNonAsciiAsEscapesOrRefused) {
  Value v = Value::string("caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80");
  EXPECT_EQ(write_canonical(v), "\"caf\\u00e9 \\u2603 \\ud83d\\ude00\"");
  EXPECT_FALSE(write_canonical_ascii(v));
  Value key = Value::object().set("\xC3\xA9", Value::number(1));
  EXPECT_FALSE(write_canonical_ascii(key));
  EXPECT_EQ(
      write_canonical_ascii(Value::object().set("b", Value::number(1)).set("a", Value::null())),
      "{\"a\":null,\"b\":1}");
}

TEST(JsonWriter, PrettyTwoSpaceLayout) {
  EXPECT_EQ(write_pretty(sample()),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": \"a\\\"b\\\\c\\n\\u0001/\x7F\",\n"
            "  \"mid\": {\n"
            "    \"y\": true,\n"
            "    \"b\": null,\n"
            "    \"list\": [\n"
            "      -3,\n"
            "      []\n"
            "    ],\n"
            "    \"empty\": {}\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(Value::object()), "{}");
  EXPECT_EQ(write_pretty(Value::string("\xC3\xA9")), "\"\xC3\xA9\"");
}

TEST(JsonWriter, ParsedValuesWriteBackUnchanged) {
  const std::string text = "{\"b\":[1,2.50,-0,1E+3],\"a\":\"x\\u00e9\"}";
  auto v = parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(write_compact(*v), "{\"b\":[1,2.50,-0,1E+3],\"a\":\"x\xC3\xA9\"}");
  auto again = parse(write_pretty(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(write_compact(*again), write_compact(*v));
}

TEST(JsonWriter, SecretBodyMatchesCompact) {
  Value v = Value::object().set("password", Value::string(std::string(300, 'p')));
  SecretString body = write_compact_secret(v);
  EXPECT_EQ(body.view(), write_compact(v));
}

}  // namespace
}  // namespace qelvo::json
