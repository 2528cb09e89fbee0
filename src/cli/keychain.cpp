/*
 * Stores, reads and deletes one secret per service and user through libsecret's synchronous
 * password calls, keyed by the two attributes of one shared schema. keychain_entry connects to the
 * Secret Service once per process through default_store and hands out an entry only when that
 * connection succeeded; after that, each entry's calls go straight to libsecret. GLib errors
 * become KeychainError through take_error, which also frees them, and no_entry marks the cases
 * where nothing matched.
 */
#include "cli/keychain.hpp"

#include <libsecret/secret.h>

#include <mutex>
#include <optional>

namespace tovrel::cli {
namespace {

const SecretSchema* schema() {
  // Built once as a function-local static; DONT_MATCH_NAME makes libsecret match items on the
  // service and user attributes alone, ignoring the schema name.
  static const SecretSchema value = {"ai.tovrel.Credentials",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

KeychainError take_error(GError* error, const char* fallback) {
  // The message is copied into the std::string before the GError is freed, and a null error or
  // null message falls back to the caller's text.
  KeychainError out{false, error != nullptr && error->message != nullptr ? error->message : fallback};
  if (error != nullptr) g_error_free(error);
  return out;
}

// The process-wide connection to the Secret Service, made once; every caller, including one
// that arrives while the first is still connecting, sees its outcome.
struct DefaultStore {
  std::once_flag once;
  bool installed = false;
  std::string failure;
};

DefaultStore& default_store() {
  static DefaultStore store;
  return store;
}

}  // namespace

std::expected<KeychainEntry, KeychainError> keychain_entry(std::string service, std::string user) {
  auto& store = default_store();
  bool first_call = false;
  // Only the thread that runs the lambda sets first_call; it gets the raw failure while every
  // later caller gets it with a prefix, and a failed connection is not retried in the same
  // process.
  std::call_once(store.once, [&] {
    first_call = true;
    GError* error = nullptr;
    SecretService* service_handle = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service_handle == nullptr) {
      store.failure = take_error(error, "cannot connect to the Secret Service").message;
      return;
    }
    // libsecret keeps its own reference to the shared service; ours is not needed.
    g_object_unref(service_handle);
    store.installed = true;
  });
  if (!store.installed) {
    return std::unexpected(
        KeychainError{false, first_call ? store.failure : "no default credential store: " + store.failure});
  }
  return KeychainEntry(std::move(service), std::move(user));
}

std::expected<std::string, KeychainError> KeychainEntry::get_password() const {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "user",
                                              user_.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_error(error, "keychain lookup failed"));
  // No error but no secret means nothing matched, which is reported with no_entry so callers can
  // tell it apart from a failure.
  if (secret == nullptr) return std::unexpected(KeychainError{true, "no matching entry found in secure storage"});
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

std::expected<void, KeychainError> KeychainEntry::set_password(const std::string& secret) const {
  GError* error = nullptr;
  const std::string label = service_ + " credentials for " + user_;
  const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                     nullptr, &error, "service", service_.c_str(), "user", user_.c_str(),
                                                     nullptr);
  if (!stored) return std::unexpected(take_error(error, "keychain store failed"));
  return {};
}

std::expected<void, KeychainError> KeychainEntry::delete_credential() const {
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "user", user_.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_error(error, "keychain delete failed"));
  // secret_password_clear_sync returns false without setting an error when no item matched.
  if (!removed) return std::unexpected(KeychainError{true, "no matching entry found in secure storage"});
  return {};
}

}  // namespace tovrel::cli
