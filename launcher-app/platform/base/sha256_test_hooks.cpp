#include "platform/base/sha256_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <atomic>

namespace qelvo::sha256::test_hooks {
namespace {

std::atomic<bool> refusing{false};

}  // namespace

void set_refuse_digests(bool refuse) { refusing.store(refuse); }

bool refuse_digests() { return refusing.load(); }

}  // namespace qelvo::sha256::test_hooks

#endif
