/*
 * Wraps GDBus for listeners that must accept signals only from a service's real owner and keep
 * working without the toolkit's loop. connect opens a private bus connection, and call makes
 * blocking method calls. subscribe pairs each signal with a NameOwnerChanged watch: a heap
 * Subscription tracks the name's unique owner under its mutex, and on_signal drops anything sent
 * by anyone else. listener_context starts one detached thread running a main context.
 * run_on_listener queues a job there and blocks for its result, so subscriptions made inside the
 * job deliver on that thread.
 */
#include "platform/linux/gdbus_listen.hpp"

#include <future>
#include <thread>

#include "platform/ports/panic.hpp"

namespace kronvik::platform::gdbus {

namespace {

constexpr const char* BUS_SERVICE = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";

// What one subscription needs on its callbacks; never freed (subscriptions live for good).
struct Subscription {
  std::string service;
  SignalHandler handler;
  std::mutex mutex;
  std::string owner;  // unique name of the service's owner; empty when none
};

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  auto* subscription = static_cast<Subscription*>(data);
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  // &s borrows the strings from parameters. new_owner is empty when the name is released, which
  // leaves owner empty and blocks every signal until someone takes the name again.
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  std::lock_guard lock(subscription->mutex);
  subscription->owner = new_owner;
}

void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
  auto* subscription = static_cast<Subscription*>(data);
  {
    std::lock_guard lock(subscription->mutex);
    // The check runs under the lock, but the handler runs after the lock is released, so a slow
    // handler does not delay owner updates. A missing sender never passes.
    if (sender == nullptr || subscription->owner.empty() || subscription->owner != sender) return;
  }
  subscription->handler(parameters);
}

}  // namespace

// Wrapping the error in Error frees the GError on return. A null error gives the fixed fallback
// text.
std::string error_text(GError* raw) {
  Error error(raw);
  return error ? std::string(error->message) : std::string("nieznany błąd");
}

std::expected<Connection, std::string> connect(GBusType bus) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
  if (address == nullptr) return std::unexpected(error_text(error));
  // The message-bus flag makes the connection register with the bus, so it gets a unique name and
  // can receive signals.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // The address is freed on both the success and failure paths, while error_text takes ownership
  // of the error.
  g_free(address);
  if (connection == nullptr) return std::unexpected(error_text(error));
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection);
}

std::expected<Variant, std::string> call(GDBusConnection* connection, const char* service,
                                         const char* path, const char* interface,
                                         const char* method, GVariant* parameters,
                                         const GVariantType* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, service, path, interface, method, parameters,
                                  reply_type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) return std::unexpected(error_text(error));
  return Variant(reply);
}

std::expected<void, std::string> subscribe(GDBusConnection* connection, const char* service,
                                           const char* interface, const char* member,
                                           const char* path, const char* arg0,
                                           SignalHandler handler) {
  // Never deleted: both GDBus subscriptions pass it as user data with no destroy notify, so
  // freeing it would leave them pointing at freed memory.
  auto* subscription = new Subscription{service, std::move(handler), {}, {}};
  // Owner changes first, then the signal, then the current owner: no owner is missed.
  g_dbus_connection_signal_subscribe(connection, BUS_SERVICE, BUS_SERVICE, "NameOwnerChanged",
                                     BUS_PATH, service, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed,
                                     subscription, nullptr);
  g_dbus_connection_signal_subscribe(connection, service, interface, member, path, arg0,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, subscription, nullptr);
  auto owner = call(connection, BUS_SERVICE, BUS_PATH, BUS_SERVICE, "GetNameOwner",
                    g_variant_new("(s)", service), G_VARIANT_TYPE("(s)"));
  // This is the usual reply when nobody owns the name yet. Both signal subscriptions stay in place
  // despite the failure.
  if (!owner) return std::unexpected("usługa " + std::string(service) + " nie działa");
  const gchar* unique = nullptr;
  g_variant_get(owner->get(), "(&s)", &unique);
  std::lock_guard lock(subscription->mutex);
  // Checked for empty so that an owner already set by a NameOwnerChanged handled before this point
  // is kept.
  if (subscription->owner.empty()) subscription->owner = unique;
  return {};
}

GMainContext* listener_context() {
  // A function-local static: the first caller builds the context and starts the thread, while
  // later and concurrent callers wait for that and share the result.
  static GMainContext* const context = [] {
    GMainContext* made = g_main_context_new();
    // The thread owns the context before anyone can invoke on it; otherwise an early caller
    // would acquire it and run the job on its own thread.
    std::promise<void> owned;
    auto ready = owned.get_future();
    std::thread([made, owned = std::move(owned)]() mutable {
      set_thread_name("dbus-listen");
      g_main_context_push_thread_default(made);
      owned.set_value();
      GMainLoop* loop = g_main_loop_new(made, FALSE);
      // The loop is never quit, so it and its thread live until the process ends.
      g_main_loop_run(loop);
    }).detach();
    ready.wait();
    return made;
  }();
  return context;
}

std::expected<void, std::string> run_on_listener(
    std::function<std::expected<void, std::string>()> fn) {
  struct Job {
    std::function<std::expected<void, std::string>()> fn;
    std::promise<std::expected<void, std::string>> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto result = job->done.get_future();
  // The listener thread owns the context, so the job is queued there; called from that thread
  // itself, it runs at once. The destroy notify deletes the Job after it has run.
  g_main_context_invoke_full(
      listener_context(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  // Blocks until the listener thread has run fn and stored its result.
  return result.get();
}

}  // namespace kronvik::platform::gdbus
