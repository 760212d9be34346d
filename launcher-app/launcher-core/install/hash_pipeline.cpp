#include "launcher-core/install/hash_pipeline.hpp"

#include "platform/os/fd.hpp"

namespace qelvo::install {

HashPipeline::HashPipeline(std::size_t chunk, int write_fd)
    : chunk_(chunk),
      buffers_(kBuffers, std::vector<unsigned char>(chunk)),
      write_fd_(write_fd),
      writeback_(write_fd) {
  workers_.emplace_back([this] { run(kHasher); });
  if (write_fd_ >= 0) workers_.emplace_back([this] { run(kWriter); });
}

HashPipeline::~HashPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::uint64_t HashPipeline::slowest_done() const {
  return write_fd_ >= 0 && done_[kWriter] < done_[kHasher] ? done_[kWriter] : done_[kHasher];
}

unsigned char* HashPipeline::buffer() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return submitted_ - slowest_done() < kBuffers; });
  return buffers_[submitted_ % kBuffers].data();
}

void HashPipeline::hash(std::size_t n, unsigned digests) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_[submitted_ % kBuffers] = Job{n, digests};
    ++submitted_;
  }
  changed_.notify_all();
}

sha256::Digest HashPipeline::finish(std::size_t which) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return done_[kHasher] == submitted_; });
  return digests_[which].finish();
}

Status<platform::OsError> HashPipeline::written() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return write_fd_ < 0 || done_[kWriter] == submitted_; });
  if (write_error_) return err(*write_error_);
  return ok_unit;
}

void HashPipeline::process(std::size_t role, const Job& job, const unsigned char* data) {
  if (role == kHasher) {
    for (std::size_t d = 0; d < kMaxDigests; ++d) {
      if (job.digests & (1u << d)) digests_[d].update(data, job.size);
    }
    return;
  }
  if (write_failed()) return;
  if (auto w = platform::write_all(write_fd_, data, job.size); !w) {
    write_error_ = w.error();
    write_failed_.store(true, std::memory_order_release);
    return;
  }
  writeback_.wrote(job.size);
}

void HashPipeline::run(std::size_t role) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this, role] { return stop_ || done_[role] < submitted_; });
    if (done_[role] == submitted_) return;  // stopping with nothing left
    const std::uint64_t index = done_[role] % kBuffers;
    const Job job = jobs_[index];
    lock.unlock();
    process(role, job, buffers_[index].data());
    lock.lock();
    ++done_[role];
    changed_.notify_all();
  }
}

}  // namespace qelvo::install
