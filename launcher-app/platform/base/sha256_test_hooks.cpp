#include "platform/base/sha256_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <atomic>
#include <mutex>

namespace qelvo::sha256::test_hooks {
namespace {

std::atomic<bool> refusing{false};

std::mutex refusal_mutex;
std::optional<DigestRefusal> refusal;  // guarded by refusal_mutex
std::uint64_t counted = 0;             // guarded by refusal_mutex

}  // namespace

void set_refuse_digests(bool refuse) { refusing.store(refuse); }

bool refuse_digests() { return refusing.load(); }

void set_digest_refusal(std::optional<DigestRefusal> next) {
  std::lock_guard lock(refusal_mutex);
  refusal = next;
  counted = 0;
}

bool refuse_call(DigestCall call) {
  std::lock_guard lock(refusal_mutex);
  if (!refusal || refusal->call != call) return false;
  return ++counted == refusal->pass + 1;
}

}  // namespace qelvo::sha256::test_hooks

#endif
