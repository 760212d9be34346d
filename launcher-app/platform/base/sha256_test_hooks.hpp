// A seam for the tests of SHA-256 and its users: while switched on, every digest that starts (a new
// hasher, or one starting again after finish()) fails as the crypto library fails it. Only test
// builds (QELVO_TEST_HOOKS) can switch it; elsewhere the point below is a constant.
#pragma once

namespace qelvo::sha256::test_hooks {

#ifdef QELVO_TEST_HOOKS
void set_refuse_digests(bool refuse);
bool refuse_digests();
#else
inline bool refuse_digests() { return false; }
#endif

}  // namespace qelvo::sha256::test_hooks
