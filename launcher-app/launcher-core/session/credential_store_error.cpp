#include "launcher-core/session/credential_store_error.hpp"

#include <utility>

namespace qelvo::session {

StoreFailure StoreFailure::platform_failure(std::string detail) {
  StoreFailure f(Kind::PlatformFailure);
  f.detail_ = std::move(detail);
  return f;
}

StoreFailure StoreFailure::no_storage_access(std::string detail) {
  StoreFailure f(Kind::NoStorageAccess);
  f.detail_ = std::move(detail);
  return f;
}

StoreFailure StoreFailure::no_entry() { return StoreFailure(Kind::NoEntry); }

StoreFailure StoreFailure::bad_encoding() { return StoreFailure(Kind::BadEncoding); }

StoreFailure StoreFailure::attribute_too_long(std::string name, std::size_t limit) {
  StoreFailure f(Kind::AttributeTooLong);
  f.detail_ = std::move(name);
  f.number_ = limit;
  return f;
}

StoreFailure StoreFailure::attribute_invalid(std::string name, std::string reason) {
  StoreFailure f(Kind::AttributeInvalid);
  f.detail_ = std::move(name);
  f.reason_ = std::move(reason);
  return f;
}

StoreFailure StoreFailure::ambiguous(std::size_t count, std::string credentials) {
  StoreFailure f(Kind::Ambiguous);
  f.detail_ = std::move(credentials);
  f.number_ = count;
  return f;
}

std::string StoreFailure::text() const {
  switch (kind_) {
    case Kind::PlatformFailure:
      return "Platform secure storage failure: " + detail_;
    case Kind::NoStorageAccess:
      return "Couldn't access platform secure storage: " + detail_;
    case Kind::NoEntry:
      return "No matching entry found in secure storage";
    case Kind::BadEncoding:
      return "Data is not UTF-8 encoded";
    case Kind::AttributeTooLong:
      return "Attribute '" + detail_ + "' is longer than platform limit of " +
             std::to_string(number_) + " chars";
    case Kind::AttributeInvalid:
      return "Attribute " + detail_ + " is invalid: " + reason_;
    case Kind::Ambiguous:
      return "Entry is matched by " + std::to_string(number_) + " credentials: " + detail_;
  }
  return {};
}

CredentialStoreError CredentialStoreError::store_unavailable(StoreFailure failure) {
  return CredentialStoreError(Kind::StoreUnavailable, failure.text());
}

CredentialStoreError CredentialStoreError::corrupt(std::string failure) {
  return CredentialStoreError(Kind::Corrupt, std::move(failure));
}

CredentialStoreError CredentialStoreError::encode(std::string failure) {
  return CredentialStoreError(Kind::Encode, std::move(failure));
}

CredentialStoreError CredentialStoreError::empty_session() {
  return CredentialStoreError(Kind::EmptySession, {});
}

std::string CredentialStoreError::text() const {
  switch (kind_) {
    case Kind::StoreUnavailable:
      return "the operating-system credential store is unavailable: " + failure_;
    case Kind::Corrupt:
      return "the retained launcher session is corrupt: " + failure_;
    case Kind::Encode:
      return "could not encode the retained launcher session: " + failure_;
    case Kind::EmptySession:
      return "refusing to store an empty launcher session";
  }
  return {};
}

}  // namespace qelvo::session
