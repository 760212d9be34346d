// A seam for the tests of the hashing pipeline: a hook that throws in a pipeline's hashing thread
// acts as an unexpected failure of that thread. Only test builds (QELVO_TEST_HOOKS) can set it;
// elsewhere the point below is an empty inline function.
#pragma once

#include <cstddef>

#ifdef QELVO_TEST_HOOKS
#include <functional>
#endif

namespace qelvo::install::pipeline_test_hooks {

#ifdef QELVO_TEST_HOOKS
// Called by every pipeline's hashing thread before it hashes a slot, with the slot's bytes.
// Empty: removed.
void set_before_hashing(std::function<void(const unsigned char*, std::size_t)> hook);

void before_hashing(const unsigned char* data, std::size_t size);
#else
inline void before_hashing(const unsigned char*, std::size_t) {}
#endif

}  // namespace qelvo::install::pipeline_test_hooks
