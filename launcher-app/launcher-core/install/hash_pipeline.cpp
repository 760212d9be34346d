#include "launcher-core/install/hash_pipeline.hpp"

namespace qelvo::install {

HashPipeline::HashPipeline(std::size_t chunk)
    : chunk_(chunk), buffers_(kBuffers, std::vector<unsigned char>(chunk)) {
  worker_ = std::thread([this] { run(); });
}

HashPipeline::~HashPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

unsigned char* HashPipeline::buffer() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return submitted_ - done_ < kBuffers; });
  return buffers_[submitted_ % kBuffers].data();
}

void HashPipeline::hash(std::size_t n, unsigned digests) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Job{static_cast<std::size_t>(submitted_ % kBuffers), n, digests});
    ++submitted_;
  }
  changed_.notify_all();
}

sha256::Digest HashPipeline::finish(std::size_t which) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return done_ == submitted_; });
  return digests_[which].finish();
}

void HashPipeline::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    const Job job = queue_.front();
    queue_.erase(queue_.begin());
    lock.unlock();
    const unsigned char* data = buffers_[job.buffer].data();
    for (std::size_t d = 0; d < kMaxDigests; ++d) {
      if (job.digests & (1u << d)) digests_[d].update(data, job.size);
    }
    lock.lock();
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace qelvo::install
