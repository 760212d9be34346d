// The client-operation lock: at most one client operation at a time. It is not owned by a thread:
// the guard may be handed to another task and released there.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace qelvo::runtime {

class OperationLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() noexcept;

   private:
    friend class OperationLock;
    explicit Guard(OperationLock* lock) : lock_(lock) {}
    OperationLock* lock_;
  };

  // Takes the lock if it is free; never waits.
  std::optional<Guard> try_acquire();
  // Waits until the lock is free and takes it.
  Guard acquire();
  bool is_held() const;

 private:
  void unlock() noexcept;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

}  // namespace qelvo::runtime
