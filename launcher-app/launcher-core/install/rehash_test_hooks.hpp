// A hold point for the tests of the steps that write or publish a file and then check it again
// (the sparse reconstruction, the repair-source compression, create and restore): it lets a test
// change the file between the step that wrote or published it and that check. Only test builds
// (QELVO_TEST_HOOKS) can set it; elsewhere the point below is an empty inline function.
#pragma once

#include <string_view>

#ifdef QELVO_TEST_HOOKS
#include <functional>
#endif

namespace qelvo::install::rehash_test_hooks {

#ifdef QELVO_TEST_HOOKS
// Called before the check with the name of the part to be checked: by verify_and_bind_stage before
// it reads the file's attributes ("command-owned stage", "published output handle"), and by the
// repair-source steps once their stage is published, before the published file is decoded or
// re-hashed ("published repair output"), and by compress_repair_source once its stage is flushed,
// before it is decoded ("written repair source stage"). Empty: removed.
void set_before_rehash(std::function<void(std::string_view part)> hook);

void before_rehash(std::string_view part);
#else
inline void before_rehash(std::string_view) {}
#endif

}  // namespace qelvo::install::rehash_test_hooks
