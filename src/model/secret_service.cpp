/*
 * Implements reading, writing and removing of secrets through libsecret's blocking calls. The
 * three operations start with open_keyring, which gives up when the service or the default
 * collection is missing or locked; read and remove then go through search, while write creates the
 * item directly. GLib objects are put into owning pointers as soon as they are received, so early
 * returns release them. The calls block on D-Bus, so a caller waits as long as the service takes.
 */
#include "model/secret_service.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrin {
namespace {

const SecretSchema* schema() {
  // With SECRET_SCHEMA_NONE the schema name takes part in matching, so an item stored under
  // another schema is not found even if target and user agree. The null entry ends the attribute
  // list.
  static const SecretSchema s = {"org.kestrin.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
  return &s;
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// Owns one GObject reference. Wrap only pointers whose reference was handed over, since the
// deleter gives that reference back.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const {
    if (v) secret_value_unref(v);
  }
};

struct TableUnref {
  void operator()(GHashTable* t) const {
    if (t) g_hash_table_unref(t);
  }
};

// The attributes point into `entry`, which outlives the table.
std::unique_ptr<GHashTable, TableUnref> attributes(const SecretEntry& entry) {
  // Created without destroy functions: releasing the table frees neither keys nor values, which
  // belong to literals and to entry. The const_casts only satisfy the signature.
  std::unique_ptr<GHashTable, TableUnref> t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("target"), const_cast<char*>(entry.target.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("user"), const_cast<char*>(entry.user.c_str()));
  return t;
}

// The service and its unlocked default collection; none when either is missing
// or the collection is locked.
struct Keyring {
  GPtr<SecretService> service;
  GPtr<SecretCollection> collection;
  std::string prefix;  // object path of the collection, "/": the start of its items' paths
};

std::optional<Keyring> open_keyring() {
  GError* raw = nullptr;
  // libsecret keeps one shared service object per process; this takes a reference.
  GPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  // Taken over before the null check, so the error is freed on the early return too.
  ErrorPtr error(raw);
  if (!service) return std::nullopt;
  // GLib expects the error slot to be null when a call starts, so it is cleared before reuse.
  raw = nullptr;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                     SECRET_COLLECTION_NONE, nullptr, &raw));
  error.reset(raw);
  if (!collection || secret_collection_get_locked(collection.get())) return std::nullopt;
  std::string prefix = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
  // The slash keeps a sibling with a longer name out: ".../login/" is no prefix of ".../login2/5",
  // whereas ".../login" would be.
  prefix += '/';
  return Keyring{std::move(service), std::move(collection), std::move(prefix)};
}

struct Search {
  bool ok = false;                      // the search ran and no matching item is locked
  std::vector<GPtr<SecretItem>> items;  // matching items of the default collection
};

// Collects the matching items of the default collection. One locked match makes ok false even if
// others are readable, so callers must test ok before looking at items; an empty list with ok set
// means there is no such entry.
Search search(const Keyring& keyring, const SecretEntry& entry, bool load_secrets) {
  Search out;
  auto attrs = attributes(entry);
  GError* raw = nullptr;
  // Without SECRET_SEARCH_UNLOCK: a locked item is reported as locked, never unlocked.
  int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GList* found = secret_service_search_sync(keyring.service.get(), schema(), attrs.get(),
                                            static_cast<SecretSearchFlags>(flags), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return out;
  bool locked = false;
  for (GList* l = found; l; l = l->next) {
    // Takes over the reference the list element holds, so a skipped item is released by the
    // continue, and g_list_free below has just the list nodes left to free.
    GPtr<SecretItem> item(static_cast<SecretItem*>(l->data));
    // The search covers all collections. Filtering comes before the lock check, so a locked item
    // elsewhere does not make the entry unavailable.
    if (std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()))).rfind(keyring.prefix, 0) !=
        0)
      continue;
    if (secret_item_get_locked(item.get())) locked = true;
    out.items.push_back(std::move(item));
  }
  g_list_free(found);
  out.ok = !locked;
  return out;
}

// An error of the connection itself, rather than the service turning the call down.
bool lost_connection(const GError* e) { return e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR); }

}  // namespace

SecretRead SecretServiceStore::read(const SecretEntry& entry) {
  const SecretRead unavailable{SecretRead::Kind::unavailable, {}};
  auto keyring = open_keyring();
  if (!keyring) return unavailable;
  Search found = search(*keyring, entry, true);
  if (!found.ok) return unavailable;
  if (found.items.empty()) return {};
  SecretItem* item = found.items.front().get();
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  // The search may return an item without its secret, so it is loaded explicitly once before
  // giving up. Failure counts as unavailable rather than absent, because the item does exist.
  if (!value) {
    GError* raw = nullptr;
    bool loaded = secret_item_load_secret_sync(item, nullptr, &raw);
    ErrorPtr error(raw);
    if (!loaded) return unavailable;
    value.reset(secret_item_get_secret(item));
    if (!value) return unavailable;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Built from the reported length, so zero bytes inside the secret are kept. A null pointer
  // becomes an empty string.
  return {SecretRead::Kind::found, std::string(bytes ? bytes : "", bytes ? length : 0)};
}

SecretChange SecretServiceStore::write(const SecretEntry& entry, std::string_view text) {
  auto keyring = open_keyring();
  if (!keyring) return SecretChange::unavailable;
  auto attrs = attributes(entry);
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  GError* raw = nullptr;
  // SECRET_ITEM_CREATE_REPLACE overwrites an item with the same attributes instead of adding a
  // second one. The target doubles as the label that keyring programs display.
  GPtr<SecretItem> item(secret_item_create_sync(keyring->collection.get(), schema(), attrs.get(),
                                                entry.target.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                nullptr, &raw));
  ErrorPtr error(raw);
  if (item) return SecretChange::written;
  return lost_connection(error.get()) ? SecretChange::unavailable : SecretChange::refused;
}

SecretChange SecretServiceStore::remove(const SecretEntry& entry) {
  auto keyring = open_keyring();
  if (!keyring) return SecretChange::unavailable;
  Search found = search(*keyring, entry, false);
  if (!found.ok) return SecretChange::unavailable;
  if (found.items.empty()) return SecretChange::absent;
  // Deletes all matches, as duplicates may exist. It stops at the first failure, and items deleted
  // before that stay deleted.
  for (auto& item : found.items) {
    GError* raw = nullptr;
    bool deleted = secret_item_delete_sync(item.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!deleted) return lost_connection(error.get()) ? SecretChange::unavailable : SecretChange::refused;
  }
  return SecretChange::deleted;
}

}  // namespace kestrin
