// Every writer's output is valid UTF-8 JSON, also for texts that carry ill-formed bytes (a path in
// another encoding, say): those become U+FFFD, written as UTF-8 by the compact and pretty writers
// and escaped by the canonical writer; well-formed texts are written exactly as before.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/json.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::json {
namespace {

const std::string kIllFormed =
    "a\xFF"
    "b\xE2\x98"
    "c\xC3";  // a lone byte, a cut 3-byte form, a cut end
const std::string kReplaced =
    "a\xEF\xBF\xBD"
    "b\xEF\xBF\xBD"
    "c\xEF\xBF\xBD";

TEST(JsonWriterUtf8, IllFormedBytesBecomeReplacementCharacters) {
  const Value v = Value::object().set(kIllFormed, Value::string(kIllFormed));
  const std::string compact = "{\"" + kReplaced + "\":\"" + kReplaced + "\"}";
  EXPECT_EQ(write_compact(v), compact);
  EXPECT_EQ(std::string(write_compact_secret(v).view()), compact);
  EXPECT_EQ(write_pretty(v), "{\n  \"" + kReplaced + "\": \"" + kReplaced + "\"\n}");
  EXPECT_FALSE(write_canonical_ascii(v).has_value());
  const std::string canonical = write_canonical(v);
  const std::string escaped = "a\\ufffdb\\ufffdc\\ufffd";
  EXPECT_EQ(canonical, "{\"" + escaped + "\":\"" + escaped + "\"}");

  for (const std::string& text : {write_compact(v), write_pretty(v), canonical}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(utf8::is_valid(text));
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.ok());
    ASSERT_TRUE(parsed->is_object());
    EXPECT_EQ(parsed->members().front().value.text(), kReplaced);
    EXPECT_EQ(parsed->members().front().key, kReplaced);
  }
}

TEST(JsonWriterUtf8, WellFormedTextsAreWrittenAsBefore) {
  const std::string text = "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80 \x7F";
  const Value v = Value::array().push(Value::string(text));
  EXPECT_EQ(write_compact(v), "[\"" + text + "\"]");
  EXPECT_EQ(write_pretty(v), "[\n  \"" + text + "\"\n]");
  EXPECT_EQ(write_canonical(v), "[\"caf\\u00e9 \\u2603 \\ud83d\\ude00 \x7F\"]");
}

}  // namespace
}  // namespace qelvo::json
