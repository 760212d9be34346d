#include "platform/base/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/tests/os_test_support.hpp"

namespace qelvo::sha256 {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(hex_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Hasher h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(to_hex(h.finish()), hex_of("abc"));
  EXPECT_EQ(to_hex(h.finish()), hex_of(""));  // starts again empty
}

TEST(Sha256, FromHexAcceptsEitherCaseOnly64Digits) {
  const std::string lower = hex_of("abc");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(from_hex(upper).has_value());
  EXPECT_EQ(to_hex(*from_hex(upper)), lower);
  EXPECT_FALSE(from_hex(lower.substr(2)).has_value());
  EXPECT_FALSE(from_hex(std::string(64, 'g')).has_value());
}

TEST(Sha256, StreamsADescriptorAcrossBufferBoundaries) {
  qelvo::testing::TempDir dir;
  std::string content;
  content.reserve(kReadBufferSize * 2 + 7);
  for (std::size_t i = 0; i < kReadBufferSize * 2 + 7; ++i) {
    content.push_back(static_cast<char>(i * 31 + 7));
  }
  qelvo::testing::write_file(dir / "big", content);
  int fd = ::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint64_t last_progress = 0;
  int calls = 0;
  auto r = hash_descriptor(fd, std::nullopt, [&](std::uint64_t n) {
    EXPECT_GT(n, last_progress);
    last_progress = n;
    ++calls;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bytes, content.size());
  EXPECT_EQ(to_hex(r->digest), hex_of(content));
  EXPECT_EQ(calls, 3);

  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto capped = hash_descriptor(fd, 10);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->bytes, 10u);
  EXPECT_EQ(to_hex(capped->digest), hex_of(content.substr(0, 10)));
  ::close(fd);

  auto bad = hash_descriptor(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, EBADF);
}

}  // namespace
}  // namespace qelvo::sha256
