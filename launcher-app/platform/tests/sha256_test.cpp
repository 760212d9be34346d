#include "platform/base/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "platform/base/sha256_test_hooks.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::sha256 {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(hex_of("").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of("abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Hasher h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(to_hex(h.finish().value()), hex_of("abc").value());
  EXPECT_EQ(to_hex(h.finish().value()), hex_of("").value());  // starts again empty
}

// A digest that the crypto library fails half-way, in one of its updates or at the finish of a
// digest that was given bytes, is an error at its finish, never a digest; the other digests are
// not touched, a finish of a digest without bytes is not counted, and the failed hasher works again
// after its finish.
TEST(Sha256, ADigestFailedHalfWayIsAnErrorAtItsFinish) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the digest seam is compiled only into test builds";
#else
  using test_hooks::DigestCall;
  struct Case {
    const char* name;
    test_hooks::DigestRefusal refusal;
    std::vector<bool> finished;  // per hasher below: whether its finish gives a digest
  };
  const Case cases[] = {
      {"the third update", {DigestCall::Update, 2}, {true, false, true}},
      {"the first update", {DigestCall::Update, 0}, {false, true, true}},
      {"the second finish with bytes", {DigestCall::Finish, 1}, {true, false, true}},
      {"the first finish with bytes", {DigestCall::Finish, 0}, {false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_hooks::set_digest_refusal(c.refusal);
    Hasher empty;
    auto none = empty.finish();  // no bytes: neither an update nor a finish counted
    Hasher first, second, third;
    first.update("ab");
    first.update("c");
    auto one = first.finish();
    second.update("abc");
    auto two = second.finish();
    third.update("abc");
    auto three = third.finish();
    test_hooks::set_digest_refusal(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(to_hex(*none), hex_of("").value());
    const std::vector<const Result<Digest, platform::OsError>*> results{&one, &two, &three};
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& r = *results[i];
      ASSERT_EQ(r.ok(), c.finished[i]);
      if (r) {
        EXPECT_EQ(to_hex(*r), hex_of("abc").value());
      } else {
        EXPECT_EQ(r.error().text(), "SHA-256 digest failed in the crypto library");
      }
    }
    third.update("abc");
    EXPECT_EQ(to_hex(third.finish().value()), hex_of("abc").value());
  }
  // The streamed hash of a file fails in its second read.
  qelvo::testing::TempDir dir;
  qelvo::testing::write_file(dir / "f", std::string(10000, 'f'));
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  test_hooks::set_digest_refusal(test_hooks::DigestRefusal{DigestCall::Update, 1});
  auto streamed = hash_descriptor(fd, std::nullopt, {}, 4096);
  test_hooks::set_digest_refusal(std::nullopt);
  ::close(fd);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text(), "SHA-256 digest failed in the crypto library");
#endif
}

TEST(Sha256, FromHexAcceptsEitherCaseOnly64Digits) {
  const std::string lower = hex_of("abc").value();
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
  EXPECT_EQ(to_hex(r->digest), hex_of(content).value());
  EXPECT_EQ(calls, 3);

  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto capped = hash_descriptor(fd, 10);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->bytes, 10u);
  EXPECT_EQ(to_hex(capped->digest), hex_of(content.substr(0, 10)).value());
  ::close(fd);

  auto bad = hash_descriptor(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, EBADF);
}

// A digest the crypto library fails is given to the caller as an error, never a digest and never
// the end of the process; digests that start after the failure work again.
TEST(Sha256, ACryptoLibraryFailureIsGivenToTheCaller) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the digest seam is compiled only into test builds";
#else
  const std::string failure = "SHA-256 digest failed in the crypto library";
  qelvo::testing::TempDir dir;
  qelvo::testing::write_file(dir / "f", "abc");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  test_hooks::set_refuse_digests(true);
  Hasher h;
  h.update("abc");
  auto finished = h.finish();
  auto one_shot = digest_of("abc");
  auto hex = hex_of("abc");
  auto streamed = hash_descriptor(fd);
  test_hooks::set_refuse_digests(false);
  ::close(fd);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), failure);
  ASSERT_FALSE(one_shot);
  EXPECT_EQ(one_shot.error().text(), failure);
  ASSERT_FALSE(hex);
  EXPECT_EQ(hex.error().text(), failure);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text(), failure);
  // The hasher's restart after its failed digest was refused as well; the one after it is not.
  EXPECT_FALSE(h.finish());
  h.update("abc");
  EXPECT_EQ(to_hex(h.finish().value()), hex_of("abc").value());
#endif
}

}  // namespace
}  // namespace qelvo::sha256
