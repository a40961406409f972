// Keys in the login keyring, through libsecret's synchronous calls.
//
// A synchronous libsecret call can wait on D-Bus for a long time: a service
// being activated, a service that hangs, an unlock prompt nobody answers.
// Each call here therefore runs under a cancellable that a watchdog thread
// cancels after kCallLimit; a call cut off that way marks the keyring
// unavailable for the process.
//
// The session bus connection that GLib shares in the process would end the
// process when the bus goes away (its exit-on-close default); that is turned
// off before libsecret uses it.
//
// A key is stored as lower-case hexadecimal text, under the schema
// "org.quillmere.ProtectionKey" with the folder as its one attribute.
#include "platform/keyring.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr auto kCallLimit = std::chrono::seconds(5);
constexpr char kFolderAttribute[] = "folder";

const SecretSchema kProtectionKeySchema = {
    "org.quillmere.ProtectionKey",
    SECRET_SCHEMA_NONE,
    {{kFolderAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Set once a call had to be cut off.
std::atomic<bool> gKeyringHung{false};

// Cancels its cancellable when the call it guards outlives kCallLimit.
class DeadlineT {
 public:
  DeadlineT() : cancellable_(g_cancellable_new()), watchdog_([this] { Watch(); }) {}
  ~DeadlineT() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      finished_ = true;
    }
    wake_.notify_one();
    watchdog_.join();
    if (g_cancellable_is_cancelled(cancellable_)) gKeyringHung = true;
    g_object_unref(cancellable_);
  }
  DeadlineT(const DeadlineT&) = delete;
  DeadlineT& operator=(const DeadlineT&) = delete;

  GCancellable* Get() const { return cancellable_; }

 private:
  void Watch() {
    std::unique_lock<std::mutex> hold(lock_);
    if (!wake_.wait_for(hold, kCallLimit, [this] { return finished_; })) g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::thread watchdog_;  // last: starts once the rest is in place
};

void ClearError(GError** error) {
  if (*error) g_error_free(*error);
  *error = nullptr;
}

// The shared Secret Service proxy with a transfer session open, or null.
SecretService* OpenService(GCancellable* cancellable) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (!bus) {
    ClearError(&error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
  ClearError(&error);
  return service;
}

GHashTable* FolderAttributes(const std::string& folder) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>(kFolderAttribute), const_cast<char*>(folder.c_str()));
  return attributes;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool DecodeKey(const char* text, size_t length, unsigned char* key, size_t size) {
  if (length != 2 * size) return false;
  for (size_t i = 0; i < size; ++i) {
    int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

}  // namespace

KeyringState LookUpKeyringKey(const std::string& folder, unsigned char* key, size_t size) {
  if (gKeyringHung) return KeyringState::Unavailable;
  DeadlineT deadline;
  SecretService* service = OpenService(deadline.Get());
  if (!service) return KeyringState::Unavailable;
  GHashTable* attributes = FolderAttributes(folder);
  GError* error = nullptr;
  // Locked items are listed too (and left locked), so that a key behind a
  // locked collection is never taken for a missing one.
  GList* items = secret_service_search_sync(
      service, &kProtectionKeySchema, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), deadline.Get(), &error);
  g_hash_table_unref(attributes);
  KeyringState state = KeyringState::Missing;
  if (error) state = KeyringState::Unavailable;
  ClearError(&error);
  for (GList* at = items; at && state == KeyringState::Missing; at = at->next) {
    SecretItem* item = static_cast<SecretItem*>(at->data);
    SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
    if (!value) {
      state = KeyringState::Unavailable;
      break;
    }
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    state = DecodeKey(text, length, key, size) ? KeyringState::Found : KeyringState::Damaged;
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  if (state != KeyringState::Found) OPENSSL_cleanse(key, size);
  return state;
}

bool StoreKeyringKey(const std::string& folder, const unsigned char* key, size_t size) {
  if (gKeyringHung) return false;
  DeadlineT deadline;
  SecretService* service = OpenService(deadline.Get());
  if (!service) return false;
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.Get(), &error);
  ClearError(&error);
  // A locked collection would ask to be unlocked: that is left to the user.
  bool stored = false;
  if (collection && !secret_collection_get_locked(collection)) {
    static const char kDigits[] = "0123456789abcdef";
    std::vector<char> text(2 * size);
    for (size_t i = 0; i < size; ++i) {
      text[2 * i] = kDigits[key[i] >> 4];
      text[2 * i + 1] = kDigits[key[i] & 0x0F];
    }
    SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    OPENSSL_cleanse(text.data(), text.size());
    GHashTable* attributes = FolderAttributes(folder);
    std::string label = "Quillmere data protection key (" + folder + ")";
    SecretItem* item = secret_item_create_sync(collection, &kProtectionKeySchema, attributes, label.c_str(), value,
                                               SECRET_ITEM_CREATE_NONE, deadline.Get(), &error);
    ClearError(&error);
    stored = item != nullptr;
    if (item) g_object_unref(item);
    g_hash_table_unref(attributes);
    secret_value_unref(value);
  }
  if (collection) g_object_unref(collection);
  g_object_unref(service);
  return stored;
}
