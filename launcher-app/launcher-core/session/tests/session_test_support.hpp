// Shared pieces of the session tests: a private entry in the real keyring of the test session bus
// (one per test, so suites running side by side never meet), an entry wrapper that injects store
// failures, the runtime's side of the flows (selection, emitted checks) as a small recorder, and
// the record of every text the flows produced, scanned for secrets when the test program ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher-core/api/tests/api_test_support.hpp"
#include "launcher-core/session/retained_session.hpp"
#include "launcher-core/session/secret_service_entry.hpp"
#include "launcher-core/session/session_flows.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::session::testing {

using api::testing::Answer;
using api::testing::record_text;
using api::testing::secrets;
using api::testing::session_json;

inline constexpr char kTestService[] = "com.velmorancorvane.launcher.tests";

// A user name for this test's entry: unique across processes and tests.
inline std::string unique_entry_user() {
  static std::atomic<unsigned> counter{0};
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info ? info->name() : "entry") + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++);
}

// The test's own entry in the real keyring; removed when the test ends.
inline std::shared_ptr<SecretServiceEntry> open_test_entry() {
  auto entry = SecretServiceEntry::open(kTestService, unique_entry_user());
  EXPECT_TRUE(entry) << (entry ? "" : entry.error().text());
  return std::move(entry).value();
}

// What the entry holds now: the raw secret text, or none when nothing is stored.
inline std::optional<std::string> raw_secret(CredentialEntry& entry) {
  auto secret = entry.get_secret();
  if (!secret) {
    EXPECT_EQ(secret.error().kind(), StoreFailure::Kind::NoEntry) << secret.error().text();
    return std::nullopt;
  }
  return std::string(secret->view());
}

inline void retain(CredentialEntry& entry, const std::string& username,
                   const std::string& refresh_token) {
  auto kept = store_retained_session(
      entry, StoredSession{SecretString(username), SecretString(refresh_token)});
  ASSERT_TRUE(kept) << kept.error().text();
}

// The refresh token the entry retains, or none.
inline std::optional<std::string> retained_token(CredentialEntry& entry) {
  auto loaded = load_retained_session(entry);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text());
  if (!loaded || !*loaded) return std::nullopt;
  return std::string((*loaded)->refresh_token.view());
}

// Passes every call to the real entry unless told to fail it with a platform failure.
class FaultyEntry final : public CredentialEntry {
 public:
  explicit FaultyEntry(std::shared_ptr<CredentialEntry> inner) : inner_(std::move(inner)) {}
  bool fail_get = false;
  bool fail_set = false;
  bool fail_delete = false;
  int gets = 0;
  Result<SecretString, StoreFailure> get_secret() override {
    ++gets;
    if (fail_get) return err(StoreFailure::platform_failure("injected get failure"));
    return inner_->get_secret();
  }
  Status<StoreFailure> set_secret(const SecretString& text) override {
    if (fail_set) return err(StoreFailure::platform_failure("injected set failure"));
    return inner_->set_secret(text);
  }
  Status<StoreFailure> delete_secret() override {
    if (fail_delete) return err(StoreFailure::platform_failure("injected delete failure"));
    return inner_->delete_secret();
  }

 private:
  std::shared_ptr<CredentialEntry> inner_;
};

// The runtime's side: the client selection under a mutex and the checks the flows began.
class HostRecorder {
 public:
  ClientSelection selection() {
    std::lock_guard lock(mutex_);
    return selection_;
  }
  void select(std::optional<std::string> root) {
    std::lock_guard lock(mutex_);
    selection_.client_root = std::move(root);
    ++selection_.generation;
  }
  void begin_check(const std::string& username) {
    std::lock_guard lock(mutex_);
    checks_.push_back(username);
  }
  std::vector<std::string> checks() {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  // The runtime's step that holds the new access token and reads the selection.
  ClientSelection hold_token(SecretString token) {
    std::lock_guard lock(mutex_);
    held_token_ = std::string(token.view());
    return selection_;
  }
  std::optional<std::string> held_token() {
    std::lock_guard lock(mutex_);
    return held_token_;
  }
  // The runtime's apply_now: records the transition and whether the keyring still retained a
  // session at that moment.
  void apply(SessionOutcome& outcome, bool retained_now) {
    std::lock_guard lock(mutex_);
    applied_.push_back({outcome.change, retained_now});
    outcome.applied = true;
  }
  struct Applied {
    StateChange change;
    bool retained;
  };
  std::vector<Applied> applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }

 private:
  std::mutex mutex_;
  ClientSelection selection_;
  std::vector<std::string> checks_;
  std::optional<std::string> held_token_;
  std::vector<Applied> applied_;
};

// Records the outcome's texts for the secret scan and returns the outcome.
inline SessionOutcome recorded(SessionOutcome outcome) {
  if (outcome.error) record_text(*outcome.error);
  record_text(outcome.maintenance_message);
  for (const ErrorLogLine& line : outcome.log) record_text(line.context + ": " + line.message);
  return outcome;
}

}  // namespace qelvo::session::testing
