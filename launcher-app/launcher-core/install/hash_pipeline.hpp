// SHA-256 on a second thread beside the reading, writing or decoding of the same bytes (double
// buffering), and optionally the writing of those bytes to the end of a file on a third thread. The
// caller fills the buffer it gets from buffer(), hands it over with hash(), and may then still read
// it until its next call of buffer(); a buffer is refilled only after every thread is done with it.
// Memory: kBuffers buffers of the chunk size, whatever the length of the stream. The digests are
// exactly those of hashing on one thread, and the file receives the handed-over bytes in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "launcher-core/install/early_writeback.hpp"
#include "platform/base/result.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/error.hpp"

namespace qelvo::install {

class HashPipeline {
 public:
  static constexpr std::size_t kBuffers = 4;
  static constexpr std::size_t kMaxDigests = 2;

  // `chunk`: the size of each zero-filled buffer. With `write_fd` >= 0 every handed-over buffer is
  // also written to the end of `write_fd` (with EarlyWriteback); after the first failed write the
  // later buffers are not written.
  explicit HashPipeline(std::size_t chunk, int write_fd = -1);
  ~HashPipeline();
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // The next buffer to fill; waits while a pipeline thread still holds it.
  unsigned char* buffer();
  std::size_t chunk() const { return chunk_; }
  // Queues the first `n` bytes of the buffer last given by buffer() for every digest whose bit is
  // set in `digests` (bit 0: digest 0, bit 1: digest 1; none: only written) and for the file.
  void hash(std::size_t n, unsigned digests = 1);
  // Waits until every queued byte is hashed and gives digest `which`; that digest starts again.
  sha256::Digest finish(std::size_t which = 0);
  // Waits until every queued byte is written; the first write failure, if any.
  Status<platform::OsError> written();
  // Whether a write has failed so far (does not wait).
  bool write_failed() const { return write_failed_.load(std::memory_order_acquire); }

 private:
  struct Job {
    std::size_t size;
    unsigned digests;
  };
  static constexpr std::size_t kHasher = 0;
  static constexpr std::size_t kWriter = 1;
  void run(std::size_t role);
  void process(std::size_t role, const Job& job, const unsigned char* data);
  std::uint64_t slowest_done() const;

  std::size_t chunk_;
  std::vector<std::vector<unsigned char>> buffers_;
  Job jobs_[kBuffers] = {};
  sha256::Hasher digests_[kMaxDigests];
  int write_fd_;
  EarlyWriteback writeback_;
  std::optional<platform::OsError> write_error_;  // set by the writing thread before write_failed_
  std::atomic<bool> write_failed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t submitted_ = 0;
  std::uint64_t done_[2] = {0, 0};  // jobs finished by the hashing and the writing thread
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qelvo::install
