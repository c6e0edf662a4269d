#include "platform/keyring/libsecret_backend.h"

// The D-Bus path calls below are in libsecret's "unstable" part, unchanged since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/unicode.h"

namespace torvane {

namespace {

// Items are matched by their attributes only (not by the schema name), so an entry written by
// another tool with the same service and account is the same entry.
const SecretSchema* torvane_schema() {
  static const SecretSchema schema = {
      .name = "org.torvane.Secret",
      .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
      .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      .reserved = 0,
      .reserved1 = nullptr,
      .reserved2 = nullptr,
      .reserved3 = nullptr,
      .reserved4 = nullptr,
      .reserved5 = nullptr,
      .reserved6 = nullptr,
      .reserved7 = nullptr,
  };
  return &schema;
}

// Every GError is a store failure: no session bus, no Secret Service, a locked collection, a
// dismissed prompt.
BackendReply store_error(GError* error) {
  BackendReply reply{BackendStatus::StoreError, {}, error != nullptr ? error->message : "unknown"};
  if (error != nullptr) g_error_free(error);
  return reply;
}

// Once `secret` is stored: any other item for the same service and account (in another
// collection, or written by a tool with other attributes) would answer a lookup in its place,
// so every item but one holding `secret` goes. Locked items, and items whose secret did not
// load, are left alone (they would ask the user, or may be the one just written). A failure
// here does not undo the write that succeeded. Items are handled by their D-Bus paths: libsecret
// leaks a little of every item object it makes for a search.
// A cancellable that the store's stop cancels, so that a call waiting on the bus ends with it.
class StopCancellable {
 public:
  explicit StopCancellable(std::stop_token stop) : on_stop_(std::move(stop), Cancel{held_.get()}) {}
  GCancellable* get() const { return held_.get(); }

 private:
  struct Unref {
    void operator()(GCancellable* cancellable) const { g_object_unref(cancellable); }
  };
  struct Cancel {
    GCancellable* cancellable;
    void operator()() const { g_cancellable_cancel(cancellable); }
  };
  // Declared first, so the callback is gone before the cancellable it names.
  std::unique_ptr<GCancellable, Unref> held_{g_cancellable_new()};
  std::stop_callback<Cancel> on_stop_;
};

void remove_other_items(const std::string& service, const std::string& account, const std::string& secret,
                        GCancellable* cancellable) {
  GError* error = nullptr;
  SecretService* secrets_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
  if (secrets_service == nullptr) {
    g_clear_error(&error);
    return;
  }
  GHashTable* attributes =
      secret_attributes_build(torvane_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  gchar** unlocked = nullptr;
  if (attributes != nullptr &&
      secret_service_search_for_dbus_paths_sync(secrets_service, torvane_schema(), attributes, cancellable,
                                                &unlocked, nullptr, &error) &&
      unlocked != nullptr && unlocked[0] != nullptr) {
    GHashTable* values = secret_service_get_secrets_for_dbus_paths_sync(
        secrets_service, const_cast<const gchar**>(unlocked), cancellable, &error);
    g_clear_error(&error);
    bool kept = false;
    for (gchar** path = unlocked; values != nullptr && *path != nullptr; ++path) {
      auto* value = static_cast<SecretValue*>(g_hash_table_lookup(values, *path));
      if (value == nullptr) continue;  // not loaded: not known to be stale
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      if (!kept && std::string_view(bytes, length) == secret) {
        kept = true;
        continue;
      }
      if (!secret_service_delete_item_dbus_path_sync(secrets_service, *path, cancellable, &error)) g_clear_error(&error);
    }
    if (values != nullptr) g_hash_table_unref(values);
  }
  g_clear_error(&error);
  g_strfreev(unlocked);
  if (attributes != nullptr) g_hash_table_unref(attributes);
  g_object_unref(secrets_service);
}

class LibsecretBackend final : public CredentialBackend {
 public:
  BackendReply get(const std::string& service, const std::string& account, std::stop_token stop) override {
    const StopCancellable cancellable(std::move(stop));
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(torvane_schema(), cancellable.get(), &error, "service",
                                           service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return store_error(error);
    }
    if (value == nullptr) return BackendReply{BackendStatus::NotFound, {}, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    BackendReply reply{BackendStatus::Ok, std::string(bytes, length), {}};
    secret_value_unref(value);
    if (!is_valid_utf8(reply.secret.text())) {
      reply.status = BackendStatus::BadEncoding;
      reply.reason = "the stored secret is not UTF-8";
    }
    return reply;
  }

  BackendReply set(const std::string& service, const std::string& account, const std::string& secret,
                   std::stop_token stop) override {
    const StopCancellable cancellable(std::move(stop));
    const std::string label = service + ": " + account;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "text/plain");
    GError* error = nullptr;
    // Replaces the item with the same attributes in that collection.
    const gboolean stored = secret_password_store_binary_sync(
        torvane_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancellable.get(), &error,
        "service", service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr || !stored) return store_error(error);
    remove_other_items(service, account, secret, cancellable.get());
    return BackendReply{BackendStatus::Ok, {}, {}};
  }

  BackendReply del(const std::string& service, const std::string& account, std::stop_token stop) override {
    const StopCancellable cancellable(std::move(stop));
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(
        torvane_schema(), cancellable.get(), &error, "service", service.c_str(), "account",
        account.c_str(), nullptr);
    if (error != nullptr) return store_error(error);
    if (!removed) return BackendReply{BackendStatus::NotFound, {}, {}};
    return BackendReply{BackendStatus::Ok, {}, {}};
  }
};

}  // namespace

std::shared_ptr<CredentialBackend> make_libsecret_backend() {
  return std::make_shared<LibsecretBackend>();
}

}  // namespace torvane
