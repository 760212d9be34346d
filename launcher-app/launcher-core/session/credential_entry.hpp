// One entry of the operating system's credential store, as the store client offers it: get, set
// and delete its secret text. Every call blocks; callers run them on a worker thread, never on the
// window's thread. Implementations keep no copy of a secret between calls.
#pragma once

#include "launcher-core/session/credential_store_error.hpp"
#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::session {

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The secret text, or the failure (NoEntry when nothing is stored).
  virtual Result<SecretString, StoreFailure> get_secret() = 0;
  // Creates the entry or replaces its secret text.
  virtual Status<StoreFailure> set_secret(const SecretString& text) = 0;
  // Removes the entry (NoEntry when nothing was stored).
  virtual Status<StoreFailure> delete_secret() = 0;
};

}  // namespace qelvo::session
