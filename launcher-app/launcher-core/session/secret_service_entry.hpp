// The credential-store entry in the desktop's Secret Service (libsecret), and the launcher's one
// fixed entry for the retained session. There is no other store and no plain-file fallback.
//
// An entry is the set of items whose attributes "service" and "user" (and the schema name) equal
// the entry's. Failures map onto the store client's kinds:
//   - the Secret Service cannot be reached (no session bus, no daemon): NoStorageAccess;
//   - the keyring holding the entry is locked and stays locked: NoStorageAccess;
//   - any other error of the service: PlatformFailure, with the service's message;
//   - nothing matches: NoEntry;
//   - more than one item matches (get and set): Ambiguous, naming the items' object paths;
//   - a secret that is not UTF-8 text: BadEncoding;
//   - a secret text over kSecretLimit characters (set): AttributeTooLong "secret".
// Delete removes every matching item, so a sign-out also clears an ambiguous entry.
//
// Every store access runs on the module's keyring context (keyring_context.hpp): accesses from
// several threads run one after another, and each leaves nothing of its own queued behind.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "launcher-core/session/credential_entry.hpp"

namespace qelvo::session {

// The fixed entry of the retained session.
inline constexpr char kRetainedSessionService[] = "com.velmorancorvane.launcher";
inline constexpr char kRetainedSessionUser[] = "retained-launcher-session";
// The longest secret text the launcher stores, in characters.
inline constexpr std::size_t kSecretLimit = 2560;

class SecretServiceEntry final : public CredentialEntry {
 public:
  // No store access. An empty name or one holding a NUL character is AttributeInvalid.
  static Result<std::shared_ptr<SecretServiceEntry>, StoreFailure> open(std::string service,
                                                                        std::string user);

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

  Result<SecretString, StoreFailure> get_secret() override;
  Status<StoreFailure> set_secret(const SecretString& text) override;
  Status<StoreFailure> delete_secret() override;

 private:
  SecretServiceEntry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}
  std::string service_;
  std::string user_;
};

// The entry (service "com.velmorancorvane.launcher", user "retained-launcher-session"). It performs
// no store access; the fixed names never fail.
Result<std::shared_ptr<SecretServiceEntry>, StoreFailure> retained_session_entry();

// Connects to the Secret Service and opens its transfer session ahead of the first entry access
// (the process keeps one service connection, which every later access reuses). Reads, writes and
// unlocks nothing. A failure is dropped: the first access meets it again and reports it.
void connect_secret_service_ahead();

}  // namespace qelvo::session
