// The wait of the test-build hold points (QELVO_TEST_HOOKS only; nothing here otherwise): a test
// names a file, and the point reached writes "held" into it and waits until the test writes "go".
#pragma once

#ifdef QELVO_TEST_HOOKS
#include <string>

namespace qelvo::runtime::test_hold {

// Writes "held" into `file`, then waits (at most two minutes) until the file's first line is "go".
void hold_until_go(const std::string& file);

}  // namespace qelvo::runtime::test_hold
#endif
