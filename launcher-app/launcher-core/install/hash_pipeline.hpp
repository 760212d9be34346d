// SHA-256 on a second thread beside the reading, writing or decoding of the same bytes, and
// optionally the writing of those bytes to the end of a file on a third thread. The caller fills
// the buffer it gets from buffer(), hands it over with hash(), and may then still read it until its
// next call of buffer(); a buffer is refilled only after every thread is done with it.
//
// The buffers form one ring of kBuffers slots. The threads meet only when one of them has to wait:
// a pipeline thread that ran out of work sleeps until kWakeAfter slots are queued (or the caller
// waits for the end), and a caller that found the ring full sleeps until half of it is free, so a
// hand-over costs no wake-up while both sides keep running. Consecutive full slots are hashed and
// written in one call each. Memory: kBuffers buffers of the chunk size, whatever the length of the
// stream. The digests are exactly those of hashing on one thread, and the file receives the
// handed-over bytes in order.
//
// A pipeline thread that fails unexpectedly (an exception, recorded as a panic) only passes the
// queued slots on from then, so the caller never waits for it forever: failed() tells, and
// written() or finish() fails with why.
//
// A thread that cannot be started (the system refuses one), or a digest that the crypto library
// cannot make, leaves no thread running: the threads already started are stopped and joined in the
// constructor, started() gives the failure, and the pipeline acts as one whose threads failed,
// passing every handed-over slot on at once. The caller checks started() before it hands anything
// over and fails its step with that error. A digest that the crypto library fails later (in an
// update or at the finish) is finish()'s error: never a digest, so a caller cannot take a failure
// of the library for bytes that differ from those it expects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher-core/install/early_writeback.hpp"
#include "platform/base/result.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/error.hpp"

namespace qelvo::install {

class HashPipeline {
 public:
  static constexpr std::size_t kBuffers = 16;
  static constexpr std::size_t kWakeAfter = 4;
  static constexpr std::size_t kMaxDigests = 2;

  // `chunk`: the size of each zero-filled buffer. With `write_fd` >= 0 every handed-over buffer is
  // also written to the end of `write_fd` (with EarlyWriteback, flushing every `flush_window`
  // bytes beside the writing); after the first failed write the later buffers are not written.
  explicit HashPipeline(std::size_t chunk, int write_fd = -1,
                        std::uint64_t flush_window = EarlyWriteback::kFlushWindow);
  ~HashPipeline();
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // Whether every thread of the pipeline started; else why one could not.
  Status<platform::OsError> started() const;

  // The next buffer to fill; waits while a pipeline thread still holds it.
  unsigned char* buffer();
  std::size_t chunk() const { return chunk_; }
  // Queues the first `n` bytes of the buffer last given by buffer() for every digest whose bit is
  // set in `digests` (bit 0: digest 0, bit 1: digest 1; none: only written) and, unless `write` is
  // false, for the file.
  void hash(std::size_t n, unsigned digests = 1, bool write = true);
  // Waits until every queued byte is hashed and gives digest `which`; that digest starts again.
  // Fails with sha256::digest_failure() when the crypto library failed the digest, with why the
  // hashing thread failed when it did, and with the start failure when the pipeline did not start.
  Result<sha256::Digest, platform::OsError> finish(std::size_t which = 0);
  // finish(which) compared with the 64 lower-case hexadecimal digits `expected` in constant time
  // (digest_matches_hex: a text that is not such a digest never matches); finish()'s failure.
  Result<bool, platform::OsError> finish_matches(std::string_view expected, std::size_t which = 0);
  // Waits until every queued byte is written and ends the background flushing; the first write
  // failure, if any, else the failure of a background flush.
  Status<platform::OsError> written();
  // Whether a write has failed so far (does not wait).
  bool write_failed() const { return write_failed_.load(std::memory_order_acquire); }
  // Whether a pipeline thread failed unexpectedly so far (does not wait).
  bool failed() const { return failed_[kHasher].load() || failed_[kWriter].load(); }

 private:
  struct Job {
    std::size_t size;
    unsigned digests;
    bool write;
  };
  static constexpr std::size_t kHasher = 0;
  static constexpr std::size_t kWriter = 1;
  static constexpr std::size_t kCaller = 2;

  // Checks the digests, then starts the threads; on a failure, stops and joins the threads already
  // started and records the failure in start_error_.
  void start_workers();
  // Starts the hashing thread and, with a file, the writing thread; why one could not start.
  std::optional<platform::OsError> start_threads();
  void stop_workers();
  void run(std::size_t role);
  // The thread `role` failed unexpectedly: marks it, then passes the remaining slots on.
  void fail(std::size_t role, const std::string& description);
  // Handles the queued slots from `first` up to (not including) `end`, which neither wrap around
  // the ring nor follow a partly filled slot; gives how many it handled.
  std::uint64_t process(std::size_t role, std::uint64_t first, std::uint64_t end);
  std::uint64_t slowest_done() const;
  // How many queued slots wake the sleeping pipeline thread `role`.
  std::uint64_t wake_threshold() const;
  // Sleeps as `role` until `ready()` holds (checked under the lock after announcing the sleep).
  template <typename Ready>
  void sleep_until(std::size_t role, Ready ready);
  void wake(std::size_t role);
  // Called by a pipeline thread after it finished slots: wakes a sleeping caller that can go on.
  void wake_caller_if_due(std::size_t role);
  void wait_for_all(std::size_t role);

  std::size_t chunk_;
  std::vector<unsigned char> ring_;
  Job jobs_[kBuffers] = {};
  sha256::Hasher digests_[kMaxDigests];
  int write_fd_;
  EarlyWriteback writeback_;
  std::optional<platform::OsError> write_error_;  // set by the writing thread before write_failed_
  std::optional<platform::OsError> hash_error_;   // set by a failed hashing thread before failed_
  std::atomic<bool> write_failed_{false};
  std::atomic<bool> failed_[2] = {false, false};  // a pipeline thread failed unexpectedly
  std::optional<platform::OsError> start_error_;  // set only by the constructor

  std::atomic<std::uint64_t> submitted_{0};
  std::atomic<std::uint64_t> done_[2] = {0, 0};  // slots finished by the hashing and writing thread
  std::atomic<bool> sleeping_[3] = {false, false, false};
  std::mutex mutex_;
  std::condition_variable wakeup_[3];
  bool draining_ = false;  // the caller waits for every queued slot (guarded by mutex_)
  bool stop_ = false;      // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace qelvo::install
