#include "desktop/runtime/credential_store.hpp"

#include <libsecret/secret.h>

#include <array>
#include <cctype>

#include "desktop/runtime/identity.hpp"
#include "platform/base/json.hpp"

namespace qelvo::runtime {
namespace {

constexpr char kEntryUser[] = "retained-launcher-session";

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"com.velmorancorvane.launcher.RetainedSession",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

std::string platform_failure(GError* error) {
  std::string text = "Platform secure storage failure: ";
  text += error && error->message ? error->message : "unknown error";
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<StoredSession>, CredentialStoreError> load() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                kAppIdentifier, "user", kEntryUser, nullptr);
    if (error) {
      std::string detail = error->message ? error->message : "";
      std::string lowered = detail;
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      std::string failure = platform_failure(error);
      g_error_free(error);
      if (lowered.find("no result found") != std::string::npos) {
        return std::optional<StoredSession>();
      }
      return err(CredentialStoreError{CredentialStoreError::Kind::StoreUnavailable, failure});
    }
    if (!secret) return std::optional<StoredSession>();
    SecretString text(secret);
    secret_password_free(secret);  // overwrites the store client's copy
    auto decoded = decode_stored_session(text.view());
    if (!decoded) {
      return err(CredentialStoreError{CredentialStoreError::Kind::Corrupt, decoded.error()});
    }
    return std::optional<StoredSession>(std::move(*decoded));
  }

  Status<CredentialStoreError> store(const StoredSession& session) override {
    if (session.username.empty() || session.refresh_token.empty()) {
      return err(CredentialStoreError{CredentialStoreError::Kind::EmptySession, {}});
    }
    auto encoded = encode_stored_session(session);
    if (!encoded) {
      return err(CredentialStoreError{CredentialStoreError::Kind::Encode, encoded.error()});
    }
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Velmoran Corvane Launcher session", encoded->data(),
        nullptr, &error, "service", kAppIdentifier, "user", kEntryUser, nullptr);
    if (error || !stored) {
      std::string failure = platform_failure(error);
      if (error) g_error_free(error);
      return err(CredentialStoreError{CredentialStoreError::Kind::StoreUnavailable, failure});
    }
    return ok_unit;
  }

  Status<std::string> remove() override {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", kAppIdentifier, "user",
                               kEntryUser, nullptr);
    if (error) {
      std::string failure = platform_failure(error);
      g_error_free(error);
      return err(failure);
    }
    return ok_unit;  // removed, or nothing was there
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_os_credential_store() {
  return std::make_shared<SecretServiceStore>();
}

std::string CredentialStoreError::text() const {
  switch (kind) {
    case Kind::StoreUnavailable:
      return "the operating-system credential store is unavailable: " + detail;
    case Kind::Corrupt:
      return "the retained launcher session is corrupt: " + detail;
    case Kind::Encode:
      return "could not encode the retained launcher session: " + detail;
    case Kind::EmptySession:
      return "refusing to store an empty launcher session";
  }
  return {};
}

Result<StoredSession, std::string> decode_stored_session(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(parsed.error().text());
  StoredSession session;
  const std::array<json::Field, 2> fields = {
      json::Field{"username",
                  [&](const json::Value& v) -> std::optional<json::Error> {
                    auto s = json::read_secret(v);
                    if (!s) return s.error();
                    session.username = std::move(*s);
                    return std::nullopt;
                  }},
      json::Field{"refreshToken",
                  [&](const json::Value& v) -> std::optional<json::Error> {
                    auto s = json::read_secret(v);
                    if (!s) return s.error();
                    session.refresh_token = std::move(*s);
                    return std::nullopt;
                  }},
  };
  if (auto e = json::read_record(*parsed, "StoredSession", fields, /*deny_unknown=*/false)) {
    return err(e->text());
  }
  return session;
}

Result<SecretString, std::string> encode_stored_session(const StoredSession& session) {
  json::Value v = json::Value::object();
  v.set("username", json::Value::string(session.username.view()));
  v.set("refreshToken", json::Value::string(session.refresh_token.view()));
  return json::write_compact_secret(v);
}

}  // namespace qelvo::runtime
