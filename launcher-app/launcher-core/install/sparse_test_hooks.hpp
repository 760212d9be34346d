// A hold point for the tests of the sparse reconstruction: it lets a test change a file between
// the step that wrote or published it and its re-hash. Only test builds (QELVO_TEST_HOOKS) can set
// it; elsewhere the point below is an empty inline function.
#pragma once

#include <string_view>

#ifdef QELVO_TEST_HOOKS
#include <functional>
#endif

namespace qelvo::install::sparse_test_hooks {

#ifdef QELVO_TEST_HOOKS
// Called by verify_and_bind_stage before it reads the file's attributes, with its part name
// ("command-owned stage", "published output handle"). Empty: removed.
void set_before_rehash(std::function<void(std::string_view part)> hook);

void before_rehash(std::string_view part);
#else
inline void before_rehash(std::string_view) {}
#endif

}  // namespace qelvo::install::sparse_test_hooks
