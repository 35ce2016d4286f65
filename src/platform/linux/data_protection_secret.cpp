// The session key in the Secret Service (libsecret). Every call is bounded: a keyring that
// does not answer (or waits for a prompt) is cancelled after the time-out.
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/linux/data_protection_linux.hpp"

namespace kronvik::platform::secret_service {
namespace {

// The schema has one string attribute, "purpose", and is a function-local static so the pointer
// handed to libsecret stays valid for every call; with SECRET_SCHEMA_NONE the schema name is
// matched too, so only items stored under this schema are found.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {"com.lumetra.kronvik.windows.SessionKey",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The value of the "purpose" attribute; store, lookup, search and clear all pass it, so they all
// address the same single item, and storing again replaces that item instead of adding a second
// one.
constexpr const char* PURPOSE = "session.bin";

// Drops the GObject reference held by a unique_ptr; used for the cancellable and for the service
// object.
struct ObjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
struct ErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Runs `call(cancellable)` and cancels it when it has not returned within the time-out or
// when `stop` is requested.
template <class Call>
auto bounded(std::chrono::milliseconds timeout, std::stop_token stop, Call call) {
  // Declared before the watchdog, so it is destroyed only after the join and the watchdog never
  // cancels a freed object.
  std::unique_ptr<GCancellable, ObjectUnref> cancellable(g_cancellable_new());
  std::mutex m;
  std::condition_variable_any cv;
  bool finished = false;
  // The watchdog sleeps until `finished`, a stop request or the time-out; wait_for returns the
  // predicate, so only a time-out or a stop leads to the cancel, and the blocked GIO call then
  // returns G_IO_ERROR_CANCELLED.
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, stop, timeout, [&] { return finished; }))
      g_cancellable_cancel(cancellable.get());
  });
  // The call runs on the calling thread; for example, with a 5 s time-out and a 1 s answer, the
  // notify wakes the watchdog with `finished` true and nothing is cancelled.
  auto result = call(cancellable.get());
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_one();
  // Joined before returning, because the watchdog refers to locals of this frame by reference.
  watchdog.join();
  return result;
}

// A default stop_token has no stop state, so here only the time-out can cancel the call.
template <class Call>
auto bounded(std::chrono::milliseconds timeout, Call call) {
  return bounded(timeout, std::stop_token(), std::move(call));
}

std::string error_text(GError* error) {
  if (error == nullptr) return "nieznany błąd";
  // A time-out and a stop request both cancel the same way, so both produce this same text.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return "brak odpowiedzi (limit czasu)";
  return error->message != nullptr ? error->message : "nieznany błąd";
}

// Whether any collection of the service is locked. Some stores list nothing of a locked
// collection, not even that it holds items: then "no key found" proves nothing.
std::expected<bool, std::string> any_collection_locked(GCancellable* c) {
  GError* raw = nullptr;
  // SECRET_SERVICE_LOAD_COLLECTIONS is needed for secret_service_get_collections to return
  // anything.
  std::unique_ptr<SecretService, ObjectUnref> service(
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, c, &raw));
  ErrorPtr error(raw);
  if (error || !service) return std::unexpected(error_text(error.get()));
  GList* collections = secret_service_get_collections(service.get());
  bool locked = false;
  for (GList* l = collections; l != nullptr; l = l->next)
    locked = locked || secret_collection_get_locked(static_cast<SecretCollection*>(l->data));
  // The list holds its own references, so both the list and each collection are freed.
  g_list_free_full(collections, g_object_unref);
  return locked;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> lookup_key(std::chrono::milliseconds timeout,
                                                                  std::stop_token stop) {
  // Lookup, search and the collection check all share one cancellable, so the time-out bounds the
  // whole sequence, not each step.
  return bounded(timeout, std::move(stop),
                 [](GCancellable* c) -> std::expected<std::optional<std::string>, std::string> {
                   GError* raw = nullptr;
                   gchar* secret = secret_password_lookup_sync(key_schema(), c, &raw, "purpose",
                                                               PURPOSE, nullptr);
                   ErrorPtr error(raw);
                   if (error) return std::unexpected(error_text(error.get()));
                   // A null result with no error means no item could be read; that alone does not
                   // prove the key is absent.
                   if (secret != nullptr) {
                     std::string value(secret);
                     secret_password_free(secret);
                     return std::optional<std::string>(std::move(value));
                   }
                   // A key in a locked collection (its prompt dismissed) is not "no key".
                   GList* items = secret_password_search_sync(key_schema(), SECRET_SEARCH_ALL, c,
                                                              &raw, "purpose", PURPOSE, nullptr);
                   error.reset(raw);
                   // The lookup gave nothing, yet the search with SECRET_SEARCH_ALL found an item;
                   // that item is treated as a key in a locked collection.
                   const bool locked = items != nullptr;
                   g_list_free_full(items, g_object_unref);
                   // Checked only after the list is freed, so an error does not leak it.
                   if (error) return std::unexpected(error_text(error.get()));
                   if (locked)
                     return std::unexpected(std::string("klucz w zablokowanym magazynie"));
                   auto hidden = any_collection_locked(c);
                   if (!hidden) return std::unexpected(hidden.error());
                   if (*hidden)
                     return std::unexpected(std::string("brak klucza, a magazyn jest zablokowany"));
                   // An empty optional is returned only when the service answered, no item
                   // matched, and no collection is locked.
                   return std::optional<std::string>();
                 });
}

std::expected<void, std::string> store_key(const std::string& key_base64,
                                           std::chrono::milliseconds timeout) {
  // Capturing by reference is fine here because bounded runs the call on this thread before it
  // returns.
  return bounded(timeout, [&](GCancellable* c) -> std::expected<void, std::string> {
    GError* raw = nullptr;
    const gboolean ok =
        secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Kronvik: klucz sesji",
                                   key_base64.c_str(), c, &raw, "purpose", PURPOSE, nullptr);
    ErrorPtr error(raw);
    // A false result without a GError still fails; error_text then falls back to its generic text.
    if (!ok || error) return std::unexpected(error_text(error.get()));
    return {};
  });
}

std::expected<void, std::string> clear_key(std::chrono::milliseconds timeout) {
  return bounded(timeout, [](GCancellable* c) -> std::expected<void, std::string> {
    GError* raw = nullptr;
    // Whether anything was removed is not checked, so clearing an absent key succeeds.
    secret_password_clear_sync(key_schema(), c, &raw, "purpose", PURPOSE, nullptr);
    ErrorPtr error(raw);
    if (error) return std::unexpected(error_text(error.get()));
    return {};
  });
}

}  // namespace kronvik::platform::secret_service
