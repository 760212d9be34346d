// The retained session in the operating system's credential store (the Secret Service here): one
// fixed entry whose secret is the compact JSON {"username":...,"refreshToken":...}.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::runtime {

struct StoredSession {
  SecretString username;
  SecretString refresh_token;
};

struct CredentialStoreError {
  enum class Kind { StoreUnavailable, Corrupt, Encode, EmptySession };
  Kind kind = Kind::StoreUnavailable;
  std::string detail;  // the store client's or the JSON reader's description
  std::string text() const;
};

// What the session flows use of the store. Calls block; flows run them on their own worker.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when no session is retained.
  virtual Result<std::optional<StoredSession>, CredentialStoreError> load() = 0;
  virtual Status<CredentialStoreError> store(const StoredSession& session) = 0;
  // A missing entry counts as deleted; the failure is the store client's description.
  virtual Status<std::string> remove() = 0;
};

// The entry (service "com.velmorancorvane.launcher", user "retained-launcher-session") in the
// desktop's Secret Service.
std::shared_ptr<CredentialStore> make_os_credential_store();

// The stored form's reader and writer (exposed for tests).
Result<StoredSession, std::string> decode_stored_session(std::string_view text);
Result<SecretString, std::string> encode_stored_session(const StoredSession& session);

}  // namespace qelvo::runtime
