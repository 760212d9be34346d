// Seams for tests (compiled only with QELVO_TEST_HOOKS): the number of target hashes run per
// target, and a stand-in for the machine-wide running-client check, so tests can make the client
// "start" at an exact step without starting a process that other tests on the machine would see.
#pragma once

#ifdef QELVO_TEST_HOOKS
#include <cstdint>
#include <functional>

#include "launcher-core/files/file_records.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/base/result.hpp"

namespace qelvo::assessment::test_hooks {

// How many times hash_target_with_progress hashed this target since the last reset.
std::uint64_t hash_count(files::TargetId target);
void reset_hash_counts();

// Replaces the running-client check of the assessment guards and of stage publication; an empty
// function restores the real check.
void set_running_client_check(std::function<Status<locks::RunningClientError>()> check);

}  // namespace qelvo::assessment::test_hooks
#endif
