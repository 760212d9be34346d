#include "desktop/runtime/record/client_operation_lock.hpp"

namespace qelvo::runtime {

OperationLock::Guard& OperationLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = other.lock_;
    other.lock_ = nullptr;
  }
  return *this;
}

void OperationLock::Guard::release() noexcept {
  if (lock_) {
    lock_->unlock();
    lock_ = nullptr;
  }
}

std::optional<OperationLock::Guard> OperationLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

OperationLock::Guard OperationLock::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return !held_; });
  held_ = true;
  return Guard(this);
}

bool OperationLock::is_held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void OperationLock::unlock() noexcept {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  freed_.notify_one();
}

}  // namespace qelvo::runtime
