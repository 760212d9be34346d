#include "launcher-core/session/secret_service_entry.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher-core/session/keyring_context.hpp"
#include "launcher-core/session/secret_schema.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::session {
namespace {

constexpr char kItemLabel[] = "Velmoran Corvane Launcher session";

const SecretSchema* schema() { return launcher_secret_schema(); }

// Owners of the GLib objects used here (each released exactly once).
struct ErrorHolder {
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string message() const { return error && error->message ? error->message : "unknown"; }
  GError* error = nullptr;
};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The items of one search.
class ItemList {
 public:
  explicit ItemList(GList* items) : items_(items) {}
  std::size_t size() const { return g_list_length(items_.get()); }
  SecretItem* first() const { return SECRET_ITEM(items_->data); }
  // The items' object paths, ", "-separated.
  std::string paths() const {
    std::string out;
    for (GList* i = items_.get(); i; i = i->next) {
      if (!out.empty()) out += ", ";
      const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(i->data));
      out += path ? path : "?";
    }
    return out;
  }

 private:
  std::unique_ptr<GList, ListFree> items_;
};

// An error of an operation on a reachable service.
StoreFailure failure_of(const ErrorHolder& e) {
  const GError* error = e.error;
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return StoreFailure::no_storage_access(e.message());
  }
  if (error && error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
       error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error->code == G_DBUS_ERROR_NO_SERVER ||
       error->code == G_DBUS_ERROR_DISCONNECTED)) {
    return StoreFailure::no_storage_access(e.message());
  }
  return StoreFailure::platform_failure(e.message());
}

// The Secret Service with a session for secret transfer.
Result<ServicePtr, StoreFailure> connect(const KeyringScope& scope) {
  AsyncCompletion done(scope);
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, done.callback(), done.data());
  ErrorHolder e;
  ServicePtr service(secret_service_get_finish(done.wait(), &e.error));
  if (!service) return err(StoreFailure::no_storage_access(e.message()));
  return service;
}

AttributesPtr attributes_of(const std::string& service, const std::string& user) {
  return AttributesPtr(
      secret_attributes_build(schema(), "service", service.c_str(), "user", user.c_str(), nullptr));
}

Result<ItemList, StoreFailure> search(const KeyringScope& scope, SecretService* service,
                                      GHashTable* attributes, bool load_secrets) {
  const int flags =
      SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  AsyncCompletion done(scope);
  secret_service_search(service, schema(), attributes, static_cast<SecretSearchFlags>(flags),
                        nullptr, done.callback(), done.data());
  ErrorHolder e;
  ItemList list(secret_service_search_finish(service, done.wait(), &e.error));
  if (e.error) return err(failure_of(e));
  return list;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) (void)utf8::next(text, at);
  return count;
}

std::optional<std::string> invalid_reason(const std::string& name) {
  if (name.empty()) return std::string("empty");
  if (name.find('\0') != std::string::npos) return std::string("contains a NUL character");
  return std::nullopt;
}

// The operations on the entry (service, user), each inside one keyring scope; every GLib object
// they make is released when they return.

Result<SecretString, StoreFailure> read_secret(const KeyringScope& scope, const std::string& name,
                                               const std::string& user) {
  auto service = connect(scope);
  if (!service) return err(std::move(service).error());
  const AttributesPtr attributes = attributes_of(name, user);
  auto found = search(scope, service->get(), attributes.get(), /*load_secrets=*/true);
  if (!found) return err(std::move(found).error());
  if (found->size() == 0) return err(StoreFailure::no_entry());
  if (found->size() > 1) return err(StoreFailure::ambiguous(found->size(), found->paths()));
  ValuePtr value(secret_item_get_secret(found->first()));
  if (!value) {
    return err(StoreFailure::no_storage_access("the keyring holding the entry is locked"));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  const std::string_view text(bytes ? bytes : "", bytes ? length : 0);
  if (!utf8::is_valid(text)) return err(StoreFailure::bad_encoding());
  return SecretString(text);
}

// `text` is checked already (limit, encoding).
Status<StoreFailure> write_secret(const KeyringScope& scope, const std::string& name,
                                  const std::string& user, const SecretString& text) {
  auto service = connect(scope);
  if (!service) return err(std::move(service).error());
  const AttributesPtr attributes = attributes_of(name, user);
  auto found = search(scope, service->get(), attributes.get(), /*load_secrets=*/false);
  if (!found) return err(std::move(found).error());
  if (found->size() > 1) return err(StoreFailure::ambiguous(found->size(), found->paths()));
  // The value copies the text into libsecret's own wiping memory.
  ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  AsyncCompletion done(scope);
  ErrorHolder e;
  gboolean stored = FALSE;
  if (found->size() == 1) {
    SecretItem* item = found->first();
    secret_item_set_secret(item, value.get(), nullptr, done.callback(), done.data());
    stored = secret_item_set_secret_finish(item, done.wait(), &e.error);
  } else {
    secret_service_store(service->get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                         kItemLabel, value.get(), nullptr, done.callback(), done.data());
    stored = secret_service_store_finish(service->get(), done.wait(), &e.error);
  }
  if (!stored || e.error) return err(failure_of(e));
  return ok_unit;
}

Status<StoreFailure> remove_secret(const KeyringScope& scope, const std::string& name,
                                   const std::string& user) {
  auto service = connect(scope);
  if (!service) return err(std::move(service).error());
  const AttributesPtr attributes = attributes_of(name, user);
  AsyncCompletion done(scope);
  secret_service_clear(service->get(), schema(), attributes.get(), nullptr, done.callback(),
                       done.data());
  ErrorHolder e;
  const gboolean removed = secret_service_clear_finish(service->get(), done.wait(), &e.error);
  if (e.error) return err(failure_of(e));
  if (!removed) return err(StoreFailure::no_entry());
  return ok_unit;
}

}  // namespace

const SecretSchema* launcher_secret_schema() {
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

Result<std::shared_ptr<SecretServiceEntry>, StoreFailure> SecretServiceEntry::open(
    std::string service, std::string user) {
  if (auto reason = invalid_reason(service)) {
    return err(StoreFailure::attribute_invalid("service", *reason));
  }
  if (auto reason = invalid_reason(user))
    return err(StoreFailure::attribute_invalid("user", *reason));
  return std::shared_ptr<SecretServiceEntry>(
      new SecretServiceEntry(std::move(service), std::move(user)));
}

Result<SecretString, StoreFailure> SecretServiceEntry::get_secret() {
  return on_keyring_context(
      [this](const KeyringScope& scope) { return read_secret(scope, service_, user_); });
}

Status<StoreFailure> SecretServiceEntry::set_secret(const SecretString& text) {
  if (character_count(text.view()) > kSecretLimit) {
    return err(StoreFailure::attribute_too_long("secret", kSecretLimit));
  }
  if (!utf8::is_valid(text.view())) return err(StoreFailure::bad_encoding());
  return on_keyring_context([this, &text](const KeyringScope& scope) {
    return write_secret(scope, service_, user_, text);
  });
}

Status<StoreFailure> SecretServiceEntry::delete_secret() {
  return on_keyring_context(
      [this](const KeyringScope& scope) { return remove_secret(scope, service_, user_); });
}

void connect_secret_service_ahead() {
  on_keyring_context([](const KeyringScope& scope) { (void)connect(scope); });
}

Result<std::shared_ptr<SecretServiceEntry>, StoreFailure> retained_session_entry() {
  return SecretServiceEntry::open(kRetainedSessionService, kRetainedSessionUser);
}

}  // namespace qelvo::session
