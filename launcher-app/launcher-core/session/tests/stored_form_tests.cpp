// The stored form of the retained session, the error texts of the store, and the load rules that
// do not need a keyring.
#include <gtest/gtest.h>

#include "launcher-core/session/retained_session.hpp"
#include "launcher-core/session/stored_session.hpp"

namespace qelvo::session {
namespace {

TEST(SessionStoredFormTest, EncodesCompactWithKeysInOrderAndUtf8Kept) {
  auto text = encode_stored_session(
      StoredSession{SecretString("pl\u00e4yer \"q\""), SecretString("0123abcd")});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->view(), "{\"username\":\"pl\u00e4yer \\\"q\\\"\",\"refreshToken\":\"0123abcd\"}");
  auto back = decode_stored_session(text->view());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->username.view(), "pl\u00e4yer \"q\"");
  EXPECT_EQ(back->refresh_token.view(), "0123abcd");
}

TEST(SessionStoredFormTest, IllFormedUtf8CannotBeEncoded) {
  auto text = encode_stored_session(StoredSession{SecretString("a\xff"), SecretString("t")});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "field `username` is not valid UTF-8");
}

TEST(SessionStoredFormTest, AcceptedForms) {
  struct Case {
    const char* text;
    const char* username;
    const char* token;
  };
  const Case cases[] = {
      {"{\"username\":\"u\",\"refreshToken\":\"t\"}", "u", "t"},
      {" \t\r\n{\"refreshToken\":\"t\",\"username\":\"u\"}\n ", "u", "t"},
      {"{\"username\":\"u\",\"extra\":[1,{\"x\":null}],\"refreshToken\":\"t\"}", "u", "t"},
      {"[\"u\",\"t\"]", "u", "t"},
      {"{\"username\":\"\",\"refreshToken\":\"\"}", "", ""},
  };
  for (const Case& c : cases) {
    auto s = decode_stored_session(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->username.view(), c.username) << c.text;
    EXPECT_EQ(s->refresh_token.view(), c.token) << c.text;
  }
}

TEST(SessionStoredFormTest, CorruptFormsNameTheRecord) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[\"u\"]",
       "invalid length 1, expected struct StoredSession with 2 elements at line 1 column 5"},
      {"[\"u\",\"t\",\"x\"]", "trailing characters at line 1 column 10"},
      {"{\"username\":\"u\"}", "missing field `refreshToken` at line 1 column 16"},
      {"{\"username\":\"u\",\"username\":\"v\",\"refreshToken\":\"t\"}",
       "duplicate field `username` at line 1 column 26"},
      {"{\"username\":\"u\",\"refreshToken\":12345678}",
       "invalid type: number, expected a string at line 1 column 39"},
      {"[\"u\",[\"secret\"]]", "invalid type: sequence, expected a string at line 1 column 15"},
      {"\"secret\"", "invalid type: string, expected struct StoredSession at line 1 column 8"},
      {"true", "invalid type: boolean, expected struct StoredSession at line 1 column 4"},
      {"{\"username\":\"u\",\"refreshToken\":\"t\"} x", "trailing characters at line 1 column 37"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto s = decode_stored_session(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.error) << c.text;
  }
}

TEST(SessionStoreTextsTest, StoreFailureDescriptions) {
  EXPECT_EQ(StoreFailure::platform_failure("x").text(), "Platform secure storage failure: x");
  EXPECT_EQ(StoreFailure::no_storage_access("y").text(),
            "Couldn't access platform secure storage: y");
  EXPECT_EQ(StoreFailure::no_entry().text(), "No matching entry found in secure storage");
  EXPECT_EQ(StoreFailure::bad_encoding().text(), "Data is not UTF-8 encoded");
  EXPECT_EQ(StoreFailure::attribute_too_long("secret", 2560).text(),
            "Attribute 'secret' is longer than platform limit of 2560 chars");
  EXPECT_EQ(StoreFailure::attribute_invalid("user", "empty").text(),
            "Attribute user is invalid: empty");
  EXPECT_EQ(StoreFailure::ambiguous(2, "/a, /b").text(),
            "Entry is matched by 2 credentials: /a, /b");
}

TEST(SessionStoreTextsTest, CredentialStoreErrorTexts) {
  EXPECT_EQ(CredentialStoreError::store_unavailable(StoreFailure::no_entry()).text(),
            "the operating-system credential store is unavailable: No matching entry found in "
            "secure storage");
  EXPECT_EQ(
      CredentialStoreError::corrupt("missing field `refreshToken` at line 1 column 16").text(),
      "the retained launcher session is corrupt: missing field `refreshToken` at line 1 "
      "column 16");
  EXPECT_EQ(CredentialStoreError::encode("e").text(),
            "could not encode the retained launcher session: e");
  EXPECT_EQ(CredentialStoreError::empty_session().text(),
            "refusing to store an empty launcher session");
}

// An entry that answers every call with one failure, and counts the calls.
class FailingEntry final : public CredentialEntry {
 public:
  explicit FailingEntry(StoreFailure failure) : failure_(std::move(failure)) {}
  int calls = 0;
  Result<SecretString, StoreFailure> get_secret() override {
    ++calls;
    return err(failure_);
  }
  Status<StoreFailure> set_secret(const SecretString&) override {
    ++calls;
    return err(failure_);
  }
  Status<StoreFailure> delete_secret() override {
    ++calls;
    return err(failure_);
  }

 private:
  StoreFailure failure_;
};

TEST(SessionRetainedSessionRulesTest, HowEachOperationTreatsAFailure) {
  struct Case {
    StoreFailure failure;
    const char* load;    // "none" or the error text
    const char* store;   // the error text
    const char* remove;  // "ok" or the failure text
  };
  const std::string u = "the operating-system credential store is unavailable: ";
  const std::string no_entry = u + "No matching entry found in secure storage";
  const std::string platform = u + "Platform secure storage failure: Broken pipe";
  const std::string no_result = u + "Platform secure storage failure: call failed: No Result Found";
  const std::string access = u + "Couldn't access platform secure storage: NO RESULT FOUND here";
  const std::string ambiguous = u + "Entry is matched by 2 credentials: /a, /b";
  const Case cases[] = {
      {StoreFailure::no_entry(), "none", no_entry.c_str(), "ok"},
      {StoreFailure::platform_failure("Broken pipe"), platform.c_str(), platform.c_str(),
       "Platform secure storage failure: Broken pipe"},
      {StoreFailure::platform_failure("call failed: No Result Found"), "none", no_result.c_str(),
       "Platform secure storage failure: call failed: No Result Found"},
      {StoreFailure::no_storage_access("NO RESULT FOUND here"), "none", access.c_str(),
       "Couldn't access platform secure storage: NO RESULT FOUND here"},
      {StoreFailure::ambiguous(2, "/a, /b"), ambiguous.c_str(), ambiguous.c_str(),
       "Entry is matched by 2 credentials: /a, /b"},
  };
  for (const Case& c : cases) {
    FailingEntry entry(c.failure);
    auto loaded = load_retained_session(entry);
    EXPECT_EQ(loaded ? (loaded->has_value() ? "session" : "none") : loaded.error().text(), c.load);
    auto stored =
        store_retained_session(entry, StoredSession{SecretString("u"), SecretString("t")});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text(), c.store);
    auto removed = delete_retained_session(entry);
    EXPECT_EQ(removed ? "ok" : removed.error().text(), c.remove);
  }
}

TEST(SessionRetainedSessionRulesTest, AnEmptySessionIsRefusedBeforeTheStore) {
  FailingEntry entry(StoreFailure::platform_failure("must not be reached"));
  for (const auto& [user, token] : {std::pair{"", "t"}, std::pair{"u", ""}}) {
    auto stored =
        store_retained_session(entry, StoredSession{SecretString(user), SecretString(token)});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), CredentialStoreError::Kind::EmptySession);
  }
  EXPECT_EQ(entry.calls, 0);
}

}  // namespace
}  // namespace qelvo::session
