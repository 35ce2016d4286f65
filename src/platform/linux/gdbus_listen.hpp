#pragma once
// Small GDBus helpers shared by the power and session listeners: owned references, private
// bus connections, and signal subscriptions that accept a signal only from the current owner
// of the service's well-known name (anyone on a bus may send a signal that claims to be from
// logind or the screen saver).
#include <gio/gio.h>

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace kronvik::platform::gdbus {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
struct VariantUnref {
  void operator()(GVariant* value) const {
    if (value != nullptr) g_variant_unref(value);
  }
};
struct ErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
struct ContextUnref {
  void operator()(GMainContext* context) const {
    if (context != nullptr) g_main_context_unref(context);
  }
};
struct LoopUnref {
  void operator()(GMainLoop* loop) const {
    if (loop != nullptr) g_main_loop_unref(loop);
  }
};

using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Context = std::unique_ptr<GMainContext, ContextUnref>;
using Loop = std::unique_ptr<GMainLoop, LoopUnref>;

// A GError's message (taking ownership of the error).
std::string error_text(GError* raw);

// A connection of its own to the bus (not the process's shared one, so that a bus going away
// does not end the process and the listener's subscriptions stay apart from the toolkit's).
std::expected<Connection, std::string> connect(GBusType bus);

// A synchronous method call; the reply or the error text.
std::expected<Variant, std::string> call(GDBusConnection* connection, const char* service,
                                         const char* path, const char* interface,
                                         const char* method, GVariant* parameters,
                                         const GVariantType* reply_type);

using SignalHandler = std::function<void(GVariant* parameters)>;

// Subscribes to a signal of `service`; the handler runs in the thread-default main context of
// the calling thread. Only signals from the name's current owner pass. Succeeds with a
// subscription even when the service is not on the bus yet, but then reports
// "usługa {service} nie działa" so that the caller can say so; the handler starts working
// as soon as the service appears. The subscription lives until the process ends.
std::expected<void, std::string> subscribe(GDBusConnection* connection, const char* service,
                                           const char* interface, const char* member,
                                           const char* path, const char* arg0,
                                           SignalHandler handler);

// A thread of its own running a main context, for listeners that must not depend on the
// toolkit's main loop. Started on first use; runs until the process ends.
GMainContext* listener_context();

// Runs fn on the listener thread, with its context as the thread default (so that signal
// subscriptions made by fn deliver there), and waits for its result.
std::expected<void, std::string> run_on_listener(
    std::function<std::expected<void, std::string>()> fn);

}  // namespace kronvik::platform::gdbus
