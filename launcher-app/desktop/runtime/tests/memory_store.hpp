// A credential-store entry in memory, for tests of the commands. It holds the retained session as
// {user name, refresh token} and speaks the stored form to the session flows; `failure` makes every
// call fail with it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "launcher-core/session/credential_entry.hpp"
#include "launcher-core/session/stored_session.hpp"

namespace qelvo::runtime {

class MemoryStore final : public session::CredentialEntry {
 public:
  std::optional<std::pair<std::string, std::string>> entry;
  std::optional<session::StoreFailure> failure;
  // Runs at the start of every deletion, before the entry is touched: a test sees the runtime's
  // state at that step.
  std::function<void()> on_delete;

  Result<SecretString, session::StoreFailure> get_secret() override {
    std::lock_guard lock(mutex_);
    if (failure) return err(*failure);
    if (!entry) return err(session::StoreFailure::no_entry());
    auto text = session::encode_stored_session(
        session::StoredSession{SecretString(entry->first), SecretString(entry->second)});
    if (!text) return err(session::StoreFailure::bad_encoding());
    return std::move(*text);
  }
  Status<session::StoreFailure> set_secret(const SecretString& text) override {
    std::lock_guard lock(mutex_);
    if (failure) return err(*failure);
    auto decoded = session::decode_stored_session(text.view());
    if (!decoded) return err(session::StoreFailure::bad_encoding());
    entry.emplace(std::string(decoded->username.view()),
                  std::string(decoded->refresh_token.view()));
    return ok_unit;
  }
  Status<session::StoreFailure> delete_secret() override {
    if (on_delete) on_delete();
    std::lock_guard lock(mutex_);
    if (failure) return err(*failure);
    if (!entry) return err(session::StoreFailure::no_entry());
    entry.reset();
    return ok_unit;
  }

 private:
  std::mutex mutex_;
};

}  // namespace qelvo::runtime
