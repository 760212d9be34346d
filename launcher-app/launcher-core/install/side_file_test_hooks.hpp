// A hold point for the tests of the removal of leftover stages and side files, and of stages whose
// publication failed, by identity: it lets a test put another object at the path after the stage's
// identity was taken and before it is removed, or look at what is open at that moment. Only test
// builds (QELVO_TEST_HOOKS) can set it; elsewhere the point below is an empty inline function.
#pragma once

#include <string>

#ifdef QELVO_TEST_HOOKS
#include <functional>
#endif

namespace qelvo::install::side_file_test_hooks {

#ifdef QELVO_TEST_HOOKS
// Called with a stage's path just before it is compared with the file object taken and removed,
// while that file is still held open: by discard_stale_file once it has taken the leftover's
// identity, and by remove_unpublished_stage after a failed publication. Empty: removed.
void set_before_stale_removal(std::function<void(const std::string& path)> hook);

void before_stale_removal(const std::string& path);
#else
inline void before_stale_removal(const std::string&) {}
#endif

}  // namespace qelvo::install::side_file_test_hooks
