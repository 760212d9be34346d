#include "platform/base/secret.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

namespace qelvo {
namespace {

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

const std::string kLong(200, 'S');  // well beyond the in-object buffer: lives on the heap

TEST(SecretString, ClearZeroesTheWholeHeapBuffer) {
  SecretString s(kLong);
  const char* p = s.data();
  const std::size_t capacity = kLong.size();  // at least this much was reserved
  ASSERT_EQ(std::memcmp(p, kLong.data(), kLong.size()), 0);
  s.clear();
  EXPECT_TRUE(s.empty());
  // The buffer is still owned by the string (clear keeps the capacity), so it may be inspected.
  EXPECT_EQ(s.data(), p);
  EXPECT_TRUE(all_zero(p, capacity));
}

TEST(SecretString, ClearZeroesAShortSecretInPlace) {
  SecretString s("pw");
  const char* p = s.data();
  s.clear();
  EXPECT_TRUE(all_zero(p, 15));
}

TEST(SecretString, DestructorZeroesTheInObjectBuffer) {
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  auto* s = new (storage) SecretString("short-pw");
  const char* p = s->data();
  ASSERT_GE(p, reinterpret_cast<const char*>(storage));
  ASSERT_LT(p, reinterpret_cast<const char*>(storage + sizeof storage));
  s->~SecretString();
  EXPECT_TRUE(all_zero(p, 8));
}

TEST(SecretString, AppendGrowsWithoutLosingContent) {
  SecretString s("ab");
  for (int i = 0; i < 100; ++i) s.append("cd");
  EXPECT_EQ(s.size(), 202u);
  EXPECT_EQ(s.view().substr(0, 4), "abcd");
  const char* p = s.data();
  s.clear();
  EXPECT_TRUE(all_zero(p, 202));
}

TEST(SecretString, MoveTakesTheBufferAndWipesTheSource) {
  SecretString a(kLong);
  const char* heap = a.data();
  SecretString b(std::move(a));
  EXPECT_EQ(b.data(), heap);  // no copy made
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), kLong);

  SecretString shortsrc("tiny");
  const char* inside = shortsrc.data();
  SecretString c(std::move(shortsrc));
  EXPECT_EQ(c.view(), "tiny");
  EXPECT_TRUE(all_zero(inside, 4));  // the source's in-object copy is wiped

  SecretString d("other");
  d = std::move(b);
  EXPECT_EQ(d.data(), heap);
  EXPECT_TRUE(b.empty());
}

TEST(SecretString, AdoptKeepsTheCallersBuffer) {
  std::string text = kLong;
  const char* heap = text.data();
  SecretString s = SecretString::adopt(std::move(text));
  EXPECT_EQ(s.data(), heap);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(s.view(), kLong);
}

TEST(SecretString, ComparesAndClones) {
  SecretString a("same"), b("same"), c("diff");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  SecretString d = a.clone();
  EXPECT_TRUE(d == a);
  EXPECT_NE(d.data(), a.data());
}

TEST(WipeString, ZeroesUsedBytesAndCapacity) {
  std::string s(100, 'x');
  s.resize(10);  // used bytes 10, the rest of the capacity still holds old bytes
  const char* p = s.data();
  const std::size_t capacity = s.capacity();
  wipe_string(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), p);
  EXPECT_TRUE(all_zero(p, capacity));
}

}  // namespace
}  // namespace qelvo
