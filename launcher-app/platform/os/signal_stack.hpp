// An alternate signal stack for one thread: a handler installed with SA_ONSTACK runs on it, so a
// fatal signal is still handled when the thread's own stack is used up (a stack overflow raises
// SIGSEGV at the stack's guard page, where no handler frame fits any more).
#pragma once

#include <signal.h>

#include <cstddef>

namespace qelvo::platform {

// The usable size of each alternate stack: room for a handler that unwinds and symbolises the
// crashed stack.
inline constexpr std::size_t kSignalStackBytes = 256u << 10;

class ThreadSignalStack {
 public:
  // Maps a stack of kSignalStackBytes with an inaccessible guard page below it and makes it the
  // calling thread's alternate signal stack. When that cannot be done the thread keeps the one it
  // had (if any) and installed() is false.
  ThreadSignalStack() noexcept;
  // Gives the thread back the alternate stack it had before, then unmaps this one. Runs on the
  // thread that made it, never while a handler runs on it.
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  bool installed() const noexcept { return mapping_ != nullptr; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapped_bytes_ = 0;
  stack_t previous_{};
};

}  // namespace qelvo::platform
