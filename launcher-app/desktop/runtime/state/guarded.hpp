// A value reachable only while its mutex is held.
#pragma once

#include <mutex>
#include <utility>

namespace qelvo::runtime {

template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    T* operator->() { return value_; }
    T& operator*() { return *value_; }

   private:
    friend class Guarded;
    Lock(std::mutex& m, T* value) : lock_(m), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Waits for the mutex; the returned lock releases it when it goes out of scope.
  Lock lock() { return Lock(mutex_, &value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace qelvo::runtime
