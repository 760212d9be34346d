// The bytes the process's allocator holds live at this moment, for tests that bound a flow's heap
// growth: the sanitizer allocator's count under AddressSanitizer or ThreadSanitizer (memory in the
// sanitizer's quarantine counts as released), glibc's in-use bytes (mallinfo2) otherwise.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QELVO_LIVE_HEAP_FROM_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QELVO_LIVE_HEAP_FROM_SANITIZER 1
#endif

#ifdef QELVO_LIVE_HEAP_FROM_SANITIZER
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace qelvo::testing {

inline std::size_t live_heap_bytes() {
#ifdef QELVO_LIVE_HEAP_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace qelvo::testing
