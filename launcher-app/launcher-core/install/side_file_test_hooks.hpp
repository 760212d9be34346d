// A hold point for the tests of the removal of leftover stages and side files by identity: it lets
// a test put another object at the path after the leftover's identity was taken and before it is
// removed. Only test builds (QELVO_TEST_HOOKS) can set it; elsewhere the point below is an empty
// inline function.
#pragma once

#include <string>

#ifdef QELVO_TEST_HOOKS
#include <functional>
#endif

namespace qelvo::install::side_file_test_hooks {

#ifdef QELVO_TEST_HOOKS
// Called by discard_stale_file with the leftover's path once it has taken the identity of the file
// there and closed it, just before the removal. Empty: removed.
void set_before_stale_removal(std::function<void(const std::string& path)> hook);

void before_stale_removal(const std::string& path);
#else
inline void before_stale_removal(const std::string&) {}
#endif

}  // namespace qelvo::install::side_file_test_hooks
