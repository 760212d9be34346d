// Seams for the tests of the hashing pipeline: a hook that throws in a pipeline's hashing thread
// acts as an unexpected failure of that thread; a hook that throws before a pipeline starts one of
// its threads acts as a thread that cannot be started. Only test builds (QELVO_TEST_HOOKS) can set
// them; elsewhere the points below are empty inline functions.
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

// Called by every pipeline before it starts a thread, with the thread's number in that pipeline
// (0: the hashing thread, 1: the writing thread). Empty: removed.
void set_before_thread_start(std::function<void(std::size_t thread)> hook);

void before_thread_start(std::size_t thread);
#else
inline void before_hashing(const unsigned char*, std::size_t) {}
inline void before_thread_start(std::size_t) {}
#endif

}  // namespace qelvo::install::pipeline_test_hooks
