// A seam for the tests of SHA-256 and its users. Only test builds (QELVO_TEST_HOOKS) can switch it;
// elsewhere the points below are constants. Two kinds of refusal, each as the crypto library fails
// a digest:
// - at the start: while switched on, every digest that starts (a new hasher, or one starting again
//   after finish()) fails;
// - half-way: from the moment it is armed, the calls of one kind that carry bytes are counted over
//   every hasher of the process (an update with at least one byte; the finish of a digest that was
//   given at least one byte since it started); the first `pass` of them go through, the next one
//   fails, and the later ones go through again. A digest whose update failed stays failed until
//   its finish reports it.
#pragma once

#include <cstdint>

#ifdef QELVO_TEST_HOOKS
#include <optional>
#endif

namespace qelvo::sha256::test_hooks {

enum class DigestCall { Update, Finish };

#ifdef QELVO_TEST_HOOKS
struct DigestRefusal {
  DigestCall call;
  std::uint64_t pass = 0;  // calls that go through before the one refused
};

void set_refuse_digests(bool refuse);
bool refuse_digests();

// Arms a half-way refusal (counting from 0); none: disarmed.
void set_digest_refusal(std::optional<DigestRefusal> refusal);
// Counts one call of `call` that carries bytes; whether it fails.
bool refuse_call(DigestCall call);
#else
inline bool refuse_digests() { return false; }
inline bool refuse_call(DigestCall) { return false; }
#endif

}  // namespace qelvo::sha256::test_hooks
