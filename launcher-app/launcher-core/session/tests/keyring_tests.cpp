// The retained session in the real keyring of the test session bus: round trip, corrupt and
// foreign entries, ambiguity, limits, and a process without any keyring at all.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher-core/session/secret_schema.hpp"
#include "session_test_support.hpp"

namespace qelvo::session::testing {
namespace {

// Stores raw bytes for the entry into a collection, beside whatever the entry already holds there.
void store_foreign_item(const SecretServiceEntry& entry, const char* collection,
                        std::string_view bytes) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_TRUE(service) << (error ? error->message : "");
  GHashTable* attributes =
      secret_attributes_build(launcher_secret_schema(), "service", entry.service().c_str(), "user",
                              entry.user().c_str(), nullptr);
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  const gboolean ok = secret_service_store_sync(service, launcher_secret_schema(), attributes,
                                                collection, "foreign", value, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  ASSERT_TRUE(ok) << (error ? error->message : "");
}

class SessionKeyringTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)entry->delete_secret(); }
  std::shared_ptr<SecretServiceEntry> entry = open_test_entry();
};

TEST_F(SessionKeyringTest, StoreLoadDeleteRoundTrip) {
  EXPECT_EQ(retained_token(*entry), std::nullopt);
  auto removed = delete_retained_session(*entry);
  EXPECT_TRUE(removed) << "deleting nothing succeeds";

  const std::string token = secrets().refresh_token;
  retain(*entry, "pl\u00e4yer", token);
  EXPECT_EQ(raw_secret(*entry),
            "{\"username\":\"pl\u00e4yer\",\"refreshToken\":\"" + token + "\"}");
  auto loaded = load_retained_session(*entry);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->username.view(), "pl\u00e4yer");
  EXPECT_EQ((*loaded)->refresh_token.view(), token);

  // A store replaces the one entry; it never adds a second item.
  retain(*entry, "player", secrets().new_refresh_token);
  EXPECT_EQ(retained_token(*entry), secrets().new_refresh_token);

  ASSERT_TRUE(delete_retained_session(*entry));
  EXPECT_EQ(raw_secret(*entry), std::nullopt);
  EXPECT_TRUE(delete_retained_session(*entry));
}

// The connection made ahead on another thread (as the window does while its page loads) serves the
// later operations of other threads.
TEST_F(SessionKeyringTest, AConnectionMadeAheadOnAnotherThreadServesLaterOperations) {
  std::thread ahead([] { connect_secret_service_ahead(); });
  ahead.join();
  retain(*entry, "player", secrets().refresh_token);
  std::optional<std::string> seen;
  std::thread reader([&] { seen = retained_token(*entry); });
  reader.join();
  EXPECT_EQ(seen, secrets().refresh_token);
  ASSERT_TRUE(delete_retained_session(*entry));
  EXPECT_EQ(raw_secret(*entry), std::nullopt);
}

// Runs in a child process: threads using the keyring at the same time (the connection made ahead
// beside a command, or two commands) on entries of their own. GLib's critical warnings end the
// child, and so does an alarm after two minutes. Writes each thread's failure to standard error
// and exits 0 only when every thread got its own answers.
void run_threads_at_once() {
  ::alarm(120);
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::vector<std::shared_ptr<SecretServiceEntry>> entries;
  for (int t = 0; t < kThreads; ++t) {
    auto entry = SecretServiceEntry::open(kTestService, unique_entry_user());
    if (!entry) std::_Exit(3);
    entries.push_back(std::move(entry).value());
  }
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CredentialEntry& entry = *entries[t];
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        connect_secret_service_ahead();
        const std::string text = "thread " + std::to_string(t) + " round " + std::to_string(round);
        auto stored = entry.set_secret(SecretString(text));
        auto read = entry.get_secret();
        auto removed = entry.delete_secret();
        auto gone = entry.get_secret();
        if (!stored) {
          failures[t] = "set: " + stored.error().text();
        } else if (!read || read->view() != text) {
          failures[t] = "get: " + (read ? std::string(read->view()) : read.error().text());
        } else if (!removed) {
          failures[t] = "delete: " + removed.error().text();
        } else if (gone || gone.error().kind() != StoreFailure::Kind::NoEntry) {
          failures[t] = "get after delete: " + (gone ? "found" : gone.error().text());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int failed = 0;
  for (int t = 0; t < kThreads; ++t) {
    if (failures[t].empty()) continue;
    std::cerr << "thread " << t << ": " << failures[t] << "\n";
    ++failed;
  }
  std::_Exit(failed == 0 ? 0 : 1);
}

TEST(SessionKeyringThreadsTest, OperationsOfSeveralThreadsAtOnceEachGetTheirOwnAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_threads_at_once(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionKeyringTest, ACorruptEntryIsReportedOnEveryLoadAndLeftAsItIs) {
  ASSERT_TRUE(entry->set_secret(SecretString("{\"username\":\"player\"}")));
  for (int i = 0; i < 2; ++i) {
    auto loaded = load_retained_session(*entry);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(record_text(loaded.error().text()),
              "the retained launcher session is corrupt: missing field `refreshToken` at line 1 "
              "column 21");
  }
  EXPECT_EQ(raw_secret(*entry), "{\"username\":\"player\"}");
}

TEST_F(SessionKeyringTest, AnEmptySessionLeavesTheEntryUntouched) {
  retain(*entry, "player", "kept");
  auto stored =
      store_retained_session(*entry, StoredSession{SecretString("player"), SecretString()});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "refusing to store an empty launcher session");
  EXPECT_EQ(retained_token(*entry), "kept");
}

TEST_F(SessionKeyringTest, ASecretThatIsNotUtf8IsBadEncoding) {
  store_foreign_item(*entry, SECRET_COLLECTION_DEFAULT, "\xff\xfe{}");
  auto loaded = load_retained_session(*entry);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "the operating-system credential store is unavailable: Data is not UTF-8 encoded");
}

TEST_F(SessionKeyringTest, TwoMatchingItemsAreAmbiguousUntilDeleted) {
  retain(*entry, "player", "in-login");
  store_foreign_item(*entry, SECRET_COLLECTION_SESSION, "[\"player\",\"in-session\"]");
  const std::string prefix =
      "the operating-system credential store is unavailable: Entry is matched by 2 credentials: "
      "/org/freedesktop/secrets/collection/";
  auto loaded = load_retained_session(*entry);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text().rfind(prefix, 0), 0u) << loaded.error().text();
  EXPECT_EQ(loaded.error().text().find("in-"), std::string::npos) << "no secret in the text";
  auto stored = store_retained_session(*entry, StoredSession{SecretString("p"), SecretString("t")});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text().rfind(prefix, 0), 0u) << stored.error().text();

  // Forgetting removes every matching item.
  ASSERT_TRUE(forget_retained_session(*entry));
  EXPECT_EQ(raw_secret(*entry), std::nullopt);
}

TEST_F(SessionKeyringTest, ASecretOverTheLimitIsNotStored) {
  retain(*entry, "player", "kept");
  auto stored = store_retained_session(
      *entry, StoredSession{SecretString("player"), SecretString(std::string(kSecretLimit, 'a'))});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(),
            "the operating-system credential store is unavailable: Attribute 'secret' is longer "
            "than platform limit of 2560 chars");
  EXPECT_EQ(retained_token(*entry), "kept");
}

TEST(SessionKeyringEntryTest, TheFixedEntryAndInvalidNames) {
  auto fixed = retained_session_entry();
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)->service(), "com.velmorancorvane.launcher");
  EXPECT_EQ((*fixed)->user(), "retained-launcher-session");
  auto empty = SecretServiceEntry::open("", "user");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Attribute service is invalid: empty");
  auto nul = SecretServiceEntry::open("service", std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "Attribute user is invalid: contains a NUL character");
}

// Runs in a child process whose session bus address leads nowhere: every store operation fails with
// the store's text, and the status refresh signs out and logs it without touching the network.
// Writes what it saw to standard error and exits 0 only when all of it is as expected.
void run_without_keyring() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qelvo-no-bus", 1);
  const std::string unavailable =
      "the operating-system credential store is unavailable: Couldn't access platform secure "
      "storage: ";
  int failures = 0;
  auto expect_prefix = [&](const std::string& what, const std::string& text) {
    std::cerr << what << ": " << text << "\n";
    if (text.rfind(unavailable, 0) != 0) ++failures;
  };
  connect_secret_service_ahead();  // fails quietly; each operation below meets the failure itself
  auto entry = SecretServiceEntry::open(kTestService, "no-keyring");
  if (!entry) std::_Exit(3);
  auto loaded = load_retained_session(**entry);
  expect_prefix("load", loaded ? "loaded" : loaded.error().text());
  auto stored =
      store_retained_session(**entry, StoredSession{SecretString("p"), SecretString("t")});
  expect_prefix("store", stored ? "stored" : stored.error().text());
  auto forgotten = forget_retained_session(**entry);
  expect_prefix("forget", forgotten ? "forgotten" : forgotten.error());

  auto url = url::parse("https://127.0.0.1:9/");
  auto api = api::new_api_client(std::move(url).value());
  if (!api) std::_Exit(4);
  HostRecorder host;
  SessionContext context{*api,
                         **entry,
                         {},
                         {},
                         [] { return Status<std::string>(ok_unit); },
                         [&](const std::string& u) { host.begin_check(u); },
                         [&](SecretString t) { return host.hold_token(std::move(t)); },
                         [&](SessionOutcome& o) { host.apply(o, false); }};
  SessionOutcome refreshed = run_status_refresh(context);
  expect_prefix("refresh", refreshed.error.value_or(""));
  if (refreshed.change != StateChange::ResetToSignedOut || refreshed.log.size() != 1 ||
      refreshed.log[0].context != "retained session load" || !host.checks().empty()) {
    ++failures;
  }
  api::AuthSession session;
  session.username = "player";
  session.access_token = SecretString("a");
  session.refresh_token = SecretString("r");
  SessionOutcome established = establish_session(context, std::move(session));
  expect_prefix("establish", established.error.value_or(""));
  std::cerr << "maintenance: " << established.maintenance_message << "\n";
  if (established.change != StateChange::EnterMaintenance || established.auto_retry ||
      established.maintenance_message !=
          "OS credential store is unavailable: " + *established.error) {
    ++failures;
  }
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(SessionNoKeyringTest, EveryOperationFailsWithTheStoreTextAndTheLauncherStaysSignedOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_without_keyring(), ::testing::ExitedWithCode(0),
              "load: the operating-system credential store is unavailable: Couldn't access "
              "platform secure storage: ");
}

}  // namespace
}  // namespace qelvo::session::testing
