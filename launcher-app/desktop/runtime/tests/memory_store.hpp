// A credential store in memory, for tests of the session flows and commands.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "desktop/runtime/credential_store.hpp"

namespace qelvo::runtime {

class MemoryStore final : public CredentialStore {
 public:
  std::optional<std::pair<std::string, std::string>> entry;
  Result<std::optional<StoredSession>, CredentialStoreError> load() override {
    std::lock_guard lock(mutex_);
    if (!entry) return std::optional<StoredSession>();
    return std::optional<StoredSession>(
        StoredSession{SecretString(entry->first), SecretString(entry->second)});
  }
  Status<CredentialStoreError> store(const StoredSession& s) override {
    std::lock_guard lock(mutex_);
    entry.emplace(std::string(s.username.view()), std::string(s.refresh_token.view()));
    return ok_unit;
  }
  Status<std::string> remove() override {
    std::lock_guard lock(mutex_);
    entry.reset();
    return ok_unit;
  }

 private:
  std::mutex mutex_;
};

}  // namespace qelvo::runtime
