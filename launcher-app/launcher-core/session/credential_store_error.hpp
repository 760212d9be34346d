// The failures of the retained session's credential store: the store client's own failures (with
// their descriptions) and `CredentialStoreError`, the error of load and store.
#pragma once

#include <cstddef>
#include <string>

namespace qelvo::session {

// A failure reported by the operating system's credential store client.
class StoreFailure {
 public:
  enum class Kind {
    PlatformFailure,  // the store answered with an error of its own
    NoStorageAccess,  // the store cannot be reached, or the entry's keyring is locked
    NoEntry,
    BadEncoding,       // the secret is not UTF-8 text
    AttributeTooLong,  // an attribute (or the secret) is over the store's limit
    AttributeInvalid,
    Ambiguous,  // more than one credential matches the entry
  };

  static StoreFailure platform_failure(std::string detail);
  static StoreFailure no_storage_access(std::string detail);
  static StoreFailure no_entry();
  static StoreFailure bad_encoding();
  static StoreFailure attribute_too_long(std::string name, std::size_t limit);
  static StoreFailure attribute_invalid(std::string name, std::string reason);
  // `credentials` names the matching credentials (never their secrets).
  static StoreFailure ambiguous(std::size_t count, std::string credentials);

  Kind kind() const { return kind_; }
  // PlatformFailure and NoStorageAccess: the detail's own description, without the kind's prefix.
  const std::string& detail() const { return detail_; }

  // "Platform secure storage failure: {detail}", "Couldn't access platform secure storage:
  // {detail}", "No matching entry found in secure storage", "Data is not UTF-8 encoded",
  // "Attribute '{name}' is longer than platform limit of {limit} chars", "Attribute {name} is
  // invalid: {reason}", "Entry is matched by {count} credentials: {list}".
  std::string text() const;

 private:
  explicit StoreFailure(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string detail_;  // detail, attribute name or credential list
  std::string reason_;
  std::size_t number_ = 0;  // limit or count
};

class CredentialStoreError {
 public:
  enum class Kind { StoreUnavailable, Corrupt, Encode, EmptySession };

  static CredentialStoreError store_unavailable(StoreFailure failure);
  // `failure`: the JSON reader's or writer's description.
  static CredentialStoreError corrupt(std::string failure);
  static CredentialStoreError encode(std::string failure);
  static CredentialStoreError empty_session();

  Kind kind() const { return kind_; }

  // "the operating-system credential store is unavailable: {failure}", "the retained launcher
  // session is corrupt: {failure}", "could not encode the retained launcher session: {failure}",
  // "refusing to store an empty launcher session".
  std::string text() const;

 private:
  CredentialStoreError(Kind kind, std::string failure)
      : kind_(kind), failure_(std::move(failure)) {}
  Kind kind_;
  std::string failure_;
};

}  // namespace qelvo::session
