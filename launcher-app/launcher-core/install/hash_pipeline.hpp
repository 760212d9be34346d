// SHA-256 on a second thread beside the reading, writing or decoding of the same bytes (double
// buffering). The caller fills the buffer it gets from buffer(), hands it over with hash(), and may
// then still read it (to write it elsewhere) until its next call of buffer(); a buffer is refilled
// only after the hashing thread is done with it. Memory: kBuffers buffers of the chunk size,
// whatever the length of the stream. The digests are exactly those of hashing on one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/sha256.hpp"

namespace qelvo::install {

class HashPipeline {
 public:
  static constexpr std::size_t kBuffers = 4;
  static constexpr std::size_t kMaxDigests = 2;

  // `chunk`: the size of each zero-filled buffer.
  explicit HashPipeline(std::size_t chunk);
  ~HashPipeline();
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // The next buffer to fill; waits while the hashing thread still holds it.
  unsigned char* buffer();
  std::size_t chunk() const { return chunk_; }
  // Queues the first `n` bytes of the buffer last given by buffer() for every digest whose bit is
  // set in `digests` (bit 0: digest 0, bit 1: digest 1).
  void hash(std::size_t n, unsigned digests = 1);
  // Waits until every queued byte is hashed and gives digest `which`; that digest starts again.
  sha256::Digest finish(std::size_t which = 0);

 private:
  struct Job {
    std::size_t buffer;
    std::size_t size;
    unsigned digests;
  };
  void run();

  std::size_t chunk_;
  std::vector<std::vector<unsigned char>> buffers_;
  sha256::Hasher digests_[kMaxDigests];
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Job> queue_;  // jobs in order, not yet hashed
  std::uint64_t submitted_ = 0;
  std::uint64_t done_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace qelvo::install
