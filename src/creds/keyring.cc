#include "creds/keyring.h"

// For secret_collection_new_for_dbus_path_sync: the one way to reach a
// collection by its path without loading every collection with all its items
// (which fails whenever another client deletes an item meanwhile).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/sync.h"

namespace zumro::creds {
namespace {

constexpr char kServiceName[] = "Zumro Drive";
constexpr char kContentType[] = "text/plain; charset=utf8";
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";

// Neither a "login" collection nor a default one: nowhere to keep items.
const base::Error kErrNoCollection{"the OS keyring has no default collection"};
// The collection stayed locked: the unlock was refused or dismissed.
const base::Error kErrLocked{"the OS keyring is locked"};

// --- Time limit --------------------------------------------------------------

// Runs op on a detached thread and waits at most limit for its result. The
// thread shares the one-result slot with the caller, so it can deliver its
// result and end whenever it finishes, long after the caller has given up
// and gone.
template <class T>
base::Result<T> WithinLimit(base::Duration limit, std::function<base::Result<T>()> op) {
  struct Slot {
    base::Event done;
    std::optional<base::Result<T>> result;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, op = std::move(op)] {
      std::optional<base::Result<T>> result;
      try {
        result.emplace(op());
      } catch (const std::exception& e) {
        result.emplace(base::Fail(std::string("keyring call: ") + e.what()));
      } catch (...) {
        result.emplace(base::Fail("keyring call failed"));
      }
      slot->result = std::move(result);
      slot->done.Set();
    }).detach();
  } catch (const std::system_error& e) {
    return base::Fail(std::string("start keyring call: ") + e.what());
  }
  if (!slot->done.WaitFor(base::Context::Background(), limit)) {
    return base::Fail(kErrKeyringTimeout);
  }
  return std::move(*slot->result);
}

// --- libsecret ownership -----------------------------------------------------

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, ObjectUnref>;

struct ObjectListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, ObjectListFree>;

struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// The keyring's own wording of a failure; frees err.
base::Error FromGError(GError* err) {
  if (err == nullptr) return base::Error("keyring call failed");
  base::Error out(err->message != nullptr ? err->message : "keyring call failed");
  g_error_free(err);
  return out;
}

// The two attributes of key's item. The table borrows its strings: key must
// outlive it.
std::unique_ptr<GHashTable, HashUnref> Attributes(const std::string& key) {
  std::unique_ptr<GHashTable, HashUnref> attrs(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(kServiceName));
  g_hash_table_insert(attrs.get(), const_cast<char*>("username"), const_cast<char*>(key.c_str()));
  return attrs;
}

// One connection to the Secret Service with the collection our items live
// in, unlocked. Each call opens its own: a service that restarted since the
// last call is met afresh.
class Connection {
 public:
  base::Status Open() {
    GError* err = nullptr;
    service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                            SECRET_SERVICE_OPEN_SESSION, nullptr, &err));
    if (!service_) return base::Fail(FromGError(err));

    if (HasCollection(kLoginCollection)) {
      collection_.reset(secret_collection_new_for_dbus_path_sync(
          service_.get(), kLoginCollection, SECRET_COLLECTION_NONE, nullptr, &err));
      if (!collection_) return base::Fail(FromGError(err));
    } else {
      // An alias that points nowhere ("/") gives no collection and no error.
      collection_.reset(secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &err));
      if (!collection_) return base::Fail(err != nullptr ? FromGError(err) : kErrNoCollection);
    }

    if (secret_collection_get_locked(collection_.get())) {
      GList objects{collection_.get(), nullptr, nullptr};
      GList* unlocked = nullptr;
      const gint n = secret_service_unlock_sync(service_.get(), &objects, nullptr, &unlocked, &err);
      ObjectList unlocked_owner(unlocked);
      if (err != nullptr) return base::Fail(FromGError(err));
      if (n < 1) return base::Fail(kErrLocked);
    }
    return {};
  }

  // The items of key in the collection: the first one, or with all every one.
  base::Result<ObjectList> Search(const std::string& key, bool all, bool load_secrets) {
    auto attrs = Attributes(key);
    int flags = SECRET_SEARCH_UNLOCK;
    if (all) flags |= SECRET_SEARCH_ALL;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* err = nullptr;
    ObjectList items(secret_collection_search_sync(collection_.get(), nullptr, attrs.get(),
                                                   static_cast<SecretSearchFlags>(flags), nullptr,
                                                   &err));
    if (err != nullptr) return base::Fail(FromGError(err));
    return items;
  }

  // Whether the service lists a collection at path (as read when the
  // connection was opened).
  bool HasCollection(const char* path) const {
    GVariant* paths = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(service_.get()), "Collections");
    if (paths == nullptr) return false;
    bool found = false;
    if (g_variant_is_of_type(paths, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
      GVariantIter it;
      const gchar* p = nullptr;
      g_variant_iter_init(&it, paths);
      while (!found && g_variant_iter_next(&it, "&o", &p)) found = g_strcmp0(p, path) == 0;
    }
    g_variant_unref(paths);
    return found;
  }

  base::Status Store(const std::string& key, const base::Secret& value) {
    auto attrs = Attributes(key);
    const std::string& bytes = value.Reveal();
    std::unique_ptr<SecretValue, ValueUnref> secret(
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), kContentType));
    const std::string label = "Password for '" + key + "' on '" + kServiceName + "'";
    const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection_.get()));
    GError* err = nullptr;
    // No schema: the item gets exactly the two attributes, so an item with
    // them is replaced rather than joined by a second one.
    if (!secret_service_store_sync(service_.get(), nullptr, attrs.get(), path, label.c_str(),
                                   secret.get(), nullptr, &err)) {
      return base::Fail(FromGError(err));
    }
    return {};
  }

 private:
  GPtr<SecretService> service_;
  GPtr<SecretCollection> collection_;
};

base::Result<base::Secret> GetNow(const std::string& key) {
  Connection conn;
  if (base::Status st = conn.Open(); !st) return base::Fail(st.error());
  base::Result<ObjectList> items = conn.Search(key, /*all=*/false, /*load_secrets=*/true);
  if (!items) return base::Fail(items.error());
  if (!*items) return base::Fail(kErrNoSavedPassword);
  auto* item = static_cast<SecretItem*>((*items)->data);
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  // Locked still, or its secret could not be loaded.
  if (!value) return base::Fail(kErrLocked);
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return base::Secret(std::string(data, length));
}

base::Status SetNow(const std::string& key, const base::Secret& value) {
  Connection conn;
  if (base::Status st = conn.Open(); !st) return st;
  return conn.Store(key, value);
}

base::Status DeleteNow(const std::string& key) {
  Connection conn;
  if (base::Status st = conn.Open(); !st) return st;
  base::Result<ObjectList> items = conn.Search(key, /*all=*/true, /*load_secrets=*/false);
  if (!items) return base::Fail(items.error());
  for (GList* l = items->get(); l != nullptr; l = l->next) {
    GError* err = nullptr;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &err)) {
      return base::Fail(FromGError(err));
    }
  }
  return {};
}

}  // namespace

base::Result<base::Secret> Keyring::Get(const std::string& key) {
  return WithinLimit<base::Secret>(limits_.call, [key] { return GetNow(key); });
}

base::Status Keyring::Set(const std::string& key, const base::Secret& value) {
  return WithinLimit<void>(limits_.call, [key, value] { return SetNow(key, value); });
}

base::Status Keyring::Delete(const std::string& key) {
  return WithinLimit<void>(limits_.call, [key] { return DeleteNow(key); });
}

bool KeyringAvailable(const KeyringLimits& limits) {
  Keyring probe({.call = limits.probe, .probe = limits.probe});
  base::Result<base::Secret> got = probe.Get(std::string(kProbeKey));
  return got || base::Is(got.error(), kErrNoSavedPassword);
}

bool KeyringWritable(const KeyringLimits& limits) {
  Keyring probe({.call = limits.probe, .probe = limits.probe});
  if (!probe.Set(std::string(kProbeKey), base::Secret("x"))) return false;
  (void)Keyring(limits).Delete(std::string(kProbeKey));
  return true;
}

}  // namespace zumro::creds
