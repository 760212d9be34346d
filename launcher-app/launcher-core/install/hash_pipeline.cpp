#include "launcher-core/install/hash_pipeline.hpp"

#include <algorithm>
#include <system_error>

#include "launcher-core/install/digests.hpp"
#include "launcher-core/install/pipeline_test_hooks.hpp"
#include "platform/base/thread_start.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::install {

HashPipeline::HashPipeline(std::size_t chunk, int write_fd, std::uint64_t flush_window)
    : chunk_(chunk),
      ring_(kBuffers * chunk),
      write_fd_(write_fd),
      writeback_(write_fd, flush_window) {
  start_workers();
}

HashPipeline::~HashPipeline() { stop_workers(); }

std::optional<platform::OsError> HashPipeline::start_threads() {
  workers_.reserve(2);  // no allocation between a thread's start and its keeping
  try {
    for (std::size_t role : {kHasher, kWriter}) {
      if (role == kWriter && write_fd_ < 0) continue;
      pipeline_test_hooks::before_thread_start(workers_.size());
      workers_.push_back(platform::start_thread(
          [this, role] { run(role); },
          [this, role](const std::string& description) { fail(role, description); }));
    }
    return std::nullopt;
  } catch (const std::system_error& e) {
    return platform::OsError::custom(
        "a hashing thread could not be started: " + e.code().message(), e.code().value());
  } catch (...) {
    return platform::OsError::custom("a hashing thread could not be started: " +
                                     platform::escaped_exception_text());
  }
}

void HashPipeline::start_workers() {
  for (sha256::Hasher& digest : digests_) {
    // Finishing a digest that has had no bytes costs nothing and shows one the crypto library
    // cannot make.
    if (auto ready = digest.finish(); !ready) {
      start_error_ = std::move(ready).error();
      break;
    }
  }
  if (!start_error_) start_error_ = start_threads();
  if (!start_error_) return;
  stop_workers();
  // Without its threads the pipeline passes every slot on as failed threads do (see hash()).
  write_error_ = start_error_;
  write_failed_.store(true, std::memory_order_release);
  failed_[kHasher].store(true);
  failed_[kWriter].store(true);
}

void HashPipeline::stop_workers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wakeup_[kHasher].notify_one();
    wakeup_[kWriter].notify_one();
  }
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

Status<platform::OsError> HashPipeline::started() const {
  if (start_error_) return err(*start_error_);
  return ok_unit;
}

std::uint64_t HashPipeline::slowest_done() const {
  const std::uint64_t hashed = done_[kHasher].load();
  if (write_fd_ < 0) return hashed;
  return std::min(hashed, done_[kWriter].load());
}

std::uint64_t HashPipeline::wake_threshold() const { return draining_ || stop_ ? 1 : kWakeAfter; }

template <typename Ready>
void HashPipeline::sleep_until(std::size_t role, Ready ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Announced before the condition is checked: whoever changes it afterwards sees the flag.
  sleeping_[role].store(true);
  wakeup_[role].wait(lock, ready);
  sleeping_[role].store(false);
}

void HashPipeline::wake(std::size_t role) {
  std::lock_guard<std::mutex> lock(mutex_);
  wakeup_[role].notify_one();
}

unsigned char* HashPipeline::buffer() {
  const std::uint64_t s = submitted_.load(std::memory_order_relaxed);  // only the caller moves it
  if (s - slowest_done() >= kBuffers) {
    sleep_until(kCaller, [this, s] { return s - slowest_done() < kBuffers; });
  }
  return ring_.data() + (s % kBuffers) * chunk_;
}

void HashPipeline::hash(std::size_t n, unsigned digests, bool write) {
  const std::uint64_t s = submitted_.load(std::memory_order_relaxed) + 1;
  jobs_[(s - 1) % kBuffers] = Job{n, digests, write};
  submitted_.store(s);
  if (start_error_) {
    done_[kHasher].store(s);
    done_[kWriter].store(s);
    return;
  }
  for (std::size_t role : {kHasher, kWriter}) {
    if (role == kWriter && write_fd_ < 0) continue;
    if (sleeping_[role].load() && s - done_[role].load() >= wake_threshold()) wake(role);
  }
}

void HashPipeline::wait_for_all(std::size_t role) {
  const std::uint64_t s = submitted_.load(std::memory_order_relaxed);
  if (done_[role].load() == s) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    draining_ = true;
    wakeup_[role].notify_one();
  }
  sleep_until(kCaller, [this, role, s] { return done_[role].load() == s; });
  std::lock_guard<std::mutex> lock(mutex_);
  draining_ = false;
}

Result<sha256::Digest, platform::OsError> HashPipeline::finish(std::size_t which) {
  wait_for_all(kHasher);
  auto digest = digests_[which].finish();
  if (start_error_) return err(*start_error_);
  if (failed_[kHasher].load()) return err(*hash_error_);
  return digest;
}

Result<bool, platform::OsError> HashPipeline::finish_matches(std::string_view expected,
                                                             std::size_t which) {
  auto digest = finish(which);
  if (!digest) return err(std::move(digest).error());
  return digest_matches_hex(*digest, expected);
}

Status<platform::OsError> HashPipeline::written() {
  if (write_fd_ < 0) return ok_unit;
  wait_for_all(kWriter);
  if (write_error_) return err(*write_error_);
  return writeback_.finish();
}

void HashPipeline::fail(std::size_t role, const std::string& description) {
  if (role == kWriter && !write_failed()) {
    write_error_ = platform::OsError::custom("writing beside the hashing failed: " + description);
    write_failed_.store(true, std::memory_order_release);
  }
  if (role == kHasher) {
    hash_error_ = platform::OsError::custom("hashing beside the reading failed: " + description);
  }
  failed_[role].store(true);
  run(role);
}

std::uint64_t HashPipeline::process(std::size_t role, std::uint64_t first, std::uint64_t end) {
  const unsigned char* data = ring_.data() + (first % kBuffers) * chunk_;
  if (failed_[role].load()) return 1;
  if (role == kHasher) {
    const Job& job = jobs_[first % kBuffers];
    pipeline_test_hooks::before_hashing(data, job.size);
    for (std::size_t d = 0; d < kMaxDigests; ++d) {
      if (job.digests & (1u << d)) digests_[d].update(data, job.size);
    }
    return 1;
  }
  // A slot that is not to be written is passed over on its own; otherwise one write for the run of
  // slots to be written that lie next to each other in the ring.
  if (!jobs_[first % kBuffers].write) return 1;
  std::uint64_t slots = 0;
  std::size_t bytes = 0;
  while (first + slots < end && slots < kBuffers / 2 && jobs_[(first + slots) % kBuffers].write) {
    const std::size_t size = jobs_[(first + slots) % kBuffers].size;
    bytes += size;
    ++slots;
    if (size != chunk_) break;
  }
  if (write_failed()) return slots;
  if (auto w = platform::write_all(write_fd_, data, bytes); !w) {
    write_error_ = w.error();
    write_failed_.store(true, std::memory_order_release);
    return slots;
  }
  writeback_.wrote(bytes);
  return slots;
}

void HashPipeline::wake_caller_if_due(std::size_t role) {
  if (!sleeping_[kCaller].load()) return;
  const std::uint64_t s = submitted_.load();
  if (done_[role].load() == s || s - slowest_done() <= kBuffers / 2) wake(kCaller);
}

void HashPipeline::run(std::size_t role) {
  std::uint64_t done = done_[role].load();  // 0, or where a failed thread stopped
  for (;;) {
    std::uint64_t s = submitted_.load();
    if (s == done) {
      bool stopping = false;
      sleep_until(role, [&] {
        s = submitted_.load();
        stopping = stop_;
        return stop_ || s - done >= wake_threshold();
      });
      if (s == done) {
        if (stopping) return;
        continue;
      }
    }
    const std::uint64_t ring_end = done - done % kBuffers + kBuffers;
    done += process(role, done, std::min(s, ring_end));
    done_[role].store(done);
    wake_caller_if_due(role);
  }
}

}  // namespace qelvo::install
