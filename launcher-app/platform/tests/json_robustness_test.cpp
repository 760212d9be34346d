#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/base/json.hpp"

namespace qelvo::json {
namespace {

// Damaged documents must be refused cleanly (the sanitizers watch), and whatever is accepted must
// survive a write and a second read unchanged.
TEST(JsonRobustness, MutatedDocumentsNeverCrashAndAcceptedOnesRoundTrip) {
  const std::string seeds[] = {
      "{\"a\":[1,-2.5e3,true,false,null],\"b\":{\"c\":\"d\\u00e9\\ud83d\\ude00\\n\"}}",
      "[[[[]]],{},\"\",0,-0,1E+2]",
      "{\n  \"apiBaseUrl\": \"https://x/\",\n  \"loginPort\": 1237\n}\n",
  };
  const char alphabet[] = "{}[]\",:\\/0123456789-+.eEtrufalsn \n\t\r\x01\x7f\xc3\xa9\xff";
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string doc = seeds[round % 3];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const std::size_t at = rng() % doc.size();
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: doc[at] = c; break;
        case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: doc.erase(at, 1); break;
      }
    }
    auto first = parse(doc);
    if (!first) {
      EXPECT_GE(first.error().position.line, 1u) << doc;
      continue;
    }
    ++accepted;
    const std::string compact = write_compact(*first);
    auto second = parse(compact);
    ASSERT_TRUE(second) << doc << " -> " << compact << ": " << second.error().text();
    EXPECT_EQ(write_compact(*second), compact);
    auto pretty = parse(write_pretty(*first));
    ASSERT_TRUE(pretty) << doc;
    EXPECT_EQ(write_compact(*pretty), compact);
    auto canonical = parse(write_canonical(*first));
    ASSERT_TRUE(canonical) << doc;
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace qelvo::json
