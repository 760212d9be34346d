// One test hook that any thread may set and take (test builds only, QELVO_TEST_HOOKS): set()
// replaces it, get() gives a copy, so the caller runs it outside the slot's lock (a hook may take
// its time, or set another hook).
#pragma once

#ifdef QELVO_TEST_HOOKS
#include <functional>
#include <mutex>
#include <utility>

namespace qelvo::platform {

template <typename Signature>
class HookSlot {
 public:
  // An empty function removes the hook.
  void set(std::function<Signature> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // The hook set now; empty when none is.
  std::function<Signature> get() const {
    std::lock_guard lock(mutex_);
    return hook_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<Signature> hook_;
};

}  // namespace qelvo::platform
#endif
