// The hashing pipeline: for streams of every shape (empty, partial slots, several trips round the
// ring, both digests and either one), its digests and the written file equal hashing and writing
// on one thread (with flushes beside the writing); a failing write is reported and stops later
// writes, a failing background flush is reported; a caller that is faster or slower than the
// pipeline threads still gets every byte in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "launcher-core/install/hash_pipeline.hpp"
#include "launcher-core/install/pipeline_test_hooks.hpp"
#include "platform/base/sha256_test_hooks.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

struct Shape {
  const char* name;
  std::size_t chunk;
  std::vector<std::size_t> pieces;  // bytes handed over per buffer
  bool write;
  bool slow_caller;  // the caller pauses now and then, so the pipeline threads run dry
};

std::vector<std::size_t> repeat(std::size_t size, std::size_t times) {
  return std::vector<std::size_t>(times, size);
}

std::vector<std::size_t> mixed(std::size_t chunk, std::size_t times) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < times; ++i) out.push_back(i % 7 == 3 ? chunk / 3 + i : chunk);
  return out;
}

TEST(HashPipeline, DigestsAndWrittenBytesEqualOneThreadForEveryStreamShape) {
  const std::size_t ring = HashPipeline::kBuffers;
  const std::vector<Shape> shapes{
      {"empty", 4096, {}, true, false},
      {"one partial slot", 4096, {1}, true, false},
      {"fewer slots than wake a thread", 4096, repeat(4096, HashPipeline::kWakeAfter - 1), true,
       false},
      {"exactly one ring", 4096, repeat(4096, ring), true, false},
      {"many rings of full slots", 4096, repeat(4096, ring * 9 + 5), true, false},
      {"partial slots between full ones", 4096, mixed(4096, ring * 5 + 3), true, false},
      {"hash only", 4096, mixed(4096, ring * 3), false, false},
      {"slow caller", 4096, mixed(4096, ring * 3 + 1), true, true},
      {"large slots", 131072, repeat(131072, ring * 2 + 1), true, false},
  };
  TempDir dir;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::size_t total = 0;
    for (std::size_t n : shape.pieces) total += n;
    const std::string stream = random_bytes(total, 77);
    const std::string path = dir / "out";
    int fd =
        shape.write ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    sha256::Hasher both, first_only;
    {
      // Background flushes every three slots run beside the writing.
      HashPipeline pipe(shape.chunk, fd, shape.chunk * 3);
      std::size_t at = 0;
      for (std::size_t i = 0; i < shape.pieces.size(); ++i) {
        const std::size_t n = shape.pieces[i];
        const unsigned mask = i % 5 == 2 ? 1u : 3u;  // digest 1 skips every fifth piece
        unsigned char* buffer = pipe.buffer();
        std::memcpy(buffer, stream.data() + at, n);
        pipe.hash(n, mask);
        // The caller may still read what it handed over until it asks for the next buffer.
        ASSERT_EQ(std::memcmp(buffer, stream.data() + at, n), 0);
        both.update(stream.data() + at, n);
        if (mask & 2u) first_only.update(stream.data() + at, n);
        at += n;
        if (shape.slow_caller && i % 9 == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_TRUE(pipe.written());
      EXPECT_EQ(pipe.finish(0).value(), both.finish().value());
      EXPECT_EQ(pipe.finish(1).value(), first_only.finish().value());
      EXPECT_FALSE(pipe.write_failed());
      // A finished digest starts again empty.
      EXPECT_EQ(pipe.finish(0).value(), sha256::digest_of("").value());
    }
    if (fd >= 0) {
      ::close(fd);
      EXPECT_EQ(read_file(path), stream);
    }
  }
}

// Hands `bytes` over in buffers of 4096 bytes (its size a multiple of that).
void hand_over(HashPipeline& pipe, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += 4096) {
    std::memcpy(pipe.buffer(), bytes.data() + at, 4096);
    pipe.hash(4096);
  }
}

TEST(HashPipeline, AFailedWriteIsReportedAndLaterBuffersAreNotWritten) {
  TempDir dir;
  write_file(dir / "read-only", "");
  const int fd = ::open((dir / "read-only").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    HashPipeline pipe(4096, fd);
    const std::string bytes = random_bytes(4096 * HashPipeline::kBuffers * 2, 5);
    hand_over(pipe, bytes);
    auto w = pipe.written();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, EBADF);
    EXPECT_TRUE(pipe.write_failed());
    // Hashing goes on after the failure.
    EXPECT_EQ(pipe.finish().value(), sha256::digest_of(bytes).value());
  }
  ::close(fd);
}

// A hashing thread that fails unexpectedly passes the remaining slots on, so the caller never
// waits for it: it says so, finish() gives why instead of a digest, and the writing beside it goes
// on.
TEST(HashPipeline, AFailedHashingThreadPassesTheSlotsOn) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the hashing seam is compiled only into test builds";
#else
  TempDir dir;
  const std::string path = dir / "out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string bytes = random_bytes(4096 * HashPipeline::kBuffers * 3, 9);
  std::atomic<int> slots{0};
  pipeline_test_hooks::set_before_hashing([&slots](const unsigned char*, std::size_t) {
    if (++slots == 3) throw std::runtime_error("hashing probe failure");
  });
  {
    HashPipeline pipe(4096, fd);
    hand_over(pipe, bytes);
    EXPECT_TRUE(pipe.written());
    auto digest = pipe.finish();
    EXPECT_FALSE(digest);
    if (!digest) {
      EXPECT_EQ(digest.error().text(), "hashing beside the reading failed: hashing probe failure");
    }
    EXPECT_TRUE(pipe.failed());
    EXPECT_FALSE(pipe.write_failed());
  }
  pipeline_test_hooks::set_before_hashing(nullptr);
  ::close(fd);
  EXPECT_EQ(slots.load(), 3);
  EXPECT_EQ(read_file(path), bytes);
#endif
}

// A digest that the crypto library fails after the pipeline started (in an update, or at the
// finish of a digest that was given bytes) is finish()'s error, never a digest; the other digest
// and the writing beside it go on, and the failed digest works again after its finish.
TEST(HashPipeline, ADigestFailedHalfWayIsAnErrorOfItsFinish) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the digest seam is compiled only into test builds";
#else
  using sha256::test_hooks::DigestCall;
  using sha256::test_hooks::DigestRefusal;
  struct Case {
    const char* name;
    DigestRefusal refusal;
    bool digest0, digest1;  // whether each digest is given
  };
  // Digest 0 takes every slot, digest 1 only the last one: counted in that order on the one
  // hashing thread.
  const std::size_t slots = HashPipeline::kBuffers * 2;
  const Case cases[] = {
      {"an update half-way through digest 0", {DigestCall::Update, slots / 2}, false, true},
      {"the update of digest 1", {DigestCall::Update, slots}, true, false},
      {"the finish of digest 0", {DigestCall::Finish, 0}, false, true},
      {"the finish of digest 1", {DigestCall::Finish, 1}, true, false},
  };
  const std::string bytes = random_bytes(4096 * slots, 8);
  const std::string last = bytes.substr(bytes.size() - 4096);
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
      HashPipeline pipe(4096, fd);
      ASSERT_TRUE(pipe.started());
      sha256::test_hooks::set_digest_refusal(c.refusal);
      for (std::size_t at = 0; at < bytes.size(); at += 4096) {
        std::memcpy(pipe.buffer(), bytes.data() + at, 4096);
        pipe.hash(4096, at + 4096 == bytes.size() ? 3u : 1u);
      }
      EXPECT_TRUE(pipe.written());
      auto first = pipe.finish(0);
      auto second = pipe.finish(1);
      sha256::test_hooks::set_digest_refusal(std::nullopt);
      ASSERT_EQ(first.ok(), c.digest0);
      ASSERT_EQ(second.ok(), c.digest1);
      for (const auto* r : {&first, &second}) {
        if (!*r) EXPECT_EQ(r->error().text(), "SHA-256 digest failed in the crypto library");
      }
      if (first) EXPECT_EQ(*first, sha256::digest_of(bytes).value());
      if (second) EXPECT_EQ(*second, sha256::digest_of(last).value());
      EXPECT_FALSE(pipe.failed());
      // The failed digest starts again and works.
      std::memcpy(pipe.buffer(), bytes.data(), 4096);
      pipe.hash(4096, 3u, false);
      EXPECT_EQ(pipe.finish(0).value(), sha256::digest_of(bytes.substr(0, 4096)).value());
      EXPECT_EQ(pipe.finish_matches(identity_of(bytes.substr(0, 4096)).sha256, 1).value(), true);
    }
    ::close(fd);
    EXPECT_EQ(read_file(dir / "out"), bytes);
  }
#endif
}

// Every write succeeds but a background flush fails (a pipe cannot be flushed): the failure is
// what written() reports, since the file description would not report it to a later flush again.
TEST(HashPipeline, AFailedBackgroundFlushIsReportedByWritten) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::size_t drained = 0;
  std::thread reader([&] {
    char sink[65536];
    for (ssize_t n; (n = ::read(ends[0], sink, sizeof sink)) > 0;) {
      drained += static_cast<std::size_t>(n);
    }
  });
  const std::string bytes = random_bytes(4096 * HashPipeline::kBuffers * 2, 6);
  {
    HashPipeline pipe(4096, ends[1], 4096 * 4);
    hand_over(pipe, bytes);
    auto w = pipe.written();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, EINVAL);
    EXPECT_FALSE(pipe.write_failed());
    EXPECT_FALSE(pipe.written());  // asked again, the failure stays
    EXPECT_EQ(pipe.finish().value(), sha256::digest_of(bytes).value());
  }
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(drained, bytes.size());
}

TEST(HashPipeline, QueuedBuffersAreHandledWhenThePipelineIsDestroyedEarly) {
  TempDir dir;
  const std::string path = dir / "out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string bytes = random_bytes(4096 * 3, 9);
  {
    HashPipeline pipe(4096, fd);
    hand_over(pipe, bytes);
  }
  ::close(fd);
  EXPECT_EQ(read_file(path), bytes);
}

}  // namespace
}  // namespace qelvo::install
