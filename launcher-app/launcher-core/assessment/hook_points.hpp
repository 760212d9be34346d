// Where the assessment calls its test seams; without QELVO_TEST_HOOKS they compile to nothing and
// the real running-client check runs.
#pragma once

#include "launcher-core/files/file_records.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/base/result.hpp"

namespace qelvo::assessment::hook_points {

#ifdef QELVO_TEST_HOOKS
void target_hashed(files::TargetId target);
Status<locks::RunningClientError> find_running_client();
#else
inline void target_hashed(files::TargetId) {}
inline Status<locks::RunningClientError> find_running_client() {
  return locks::find_running_client();
}
#endif

}  // namespace qelvo::assessment::hook_points
