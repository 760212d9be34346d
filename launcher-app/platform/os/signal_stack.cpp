#include "platform/os/signal_stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace qelvo::platform {

ThreadSignalStack::ThreadSignalStack() noexcept {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const std::size_t bytes = guard + kSignalStackBytes;
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + guard;
  stack.ss_size = kSignalStackBytes;
  stack.ss_flags = 0;
  // Stacks grow down: a handler that overruns this one faults at the guard page instead of
  // writing into whatever lies below.
  if (::mprotect(mapping, guard, PROT_NONE) != 0 || ::sigaltstack(&stack, &previous_) != 0) {
    ::munmap(mapping, bytes);
    return;
  }
  mapping_ = mapping;
  mapped_bytes_ = bytes;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (mapping_ == nullptr) return;
  // The earlier stack (or none: its flags say SS_DISABLE) takes over before this one goes away.
  if (::sigaltstack(&previous_, nullptr) != 0) {
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    (void)::sigaltstack(&none, nullptr);
  }
  ::munmap(mapping_, mapped_bytes_);
}

}  // namespace qelvo::platform
