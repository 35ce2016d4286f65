// The user's desktop session from logind: Lock and Unlock signals of the session object, and
// changes of its LockedHint and Active properties.
#include <unistd.h>

#include "platform/linux/gdbus_listen.hpp"
#include "platform/ports/paths.hpp"
#include "platform/ports/session_events.hpp"

namespace kronvik::platform {

namespace {

constexpr const char* LOGIND = "org.freedesktop.login1";
constexpr const char* LOGIND_PATH = "/org/freedesktop/login1";
constexpr const char* MANAGER = "org.freedesktop.login1.Manager";
constexpr const char* SESSION = "org.freedesktop.login1.Session";
constexpr const char* USER = "org.freedesktop.login1.User";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";

using Observe = std::function<void(const SessionObservation&)>;

// Copies the borrowed path out of the reply before the reply's owner frees it.
std::string object_path(const gdbus::Variant& reply) {
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path;
}

// The session this program runs in: the one the environment names, the one of our process,
// or the user's graphical session.
std::expected<std::string, std::string> find_session(GDBusConnection* connection) {
  // Tries three look-ups in order; a failed GetSession falls through to the next one rather than
  // ending the search.
  if (auto id = env_var("XDG_SESSION_ID"); id && !id->empty()) {
    auto reply = gdbus::call(connection, LOGIND, LOGIND_PATH, MANAGER, "GetSession",
                             g_variant_new("(s)", id->c_str()), G_VARIANT_TYPE("(o)"));
    if (reply) return object_path(*reply);
  }
  auto by_pid =
      gdbus::call(connection, LOGIND, LOGIND_PATH, MANAGER, "GetSessionByPID",
                  g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"));
  if (by_pid) return object_path(*by_pid);
  auto user =
      gdbus::call(connection, LOGIND, LOGIND_PATH, MANAGER, "GetUser",
                  g_variant_new("(u)", static_cast<guint32>(::getuid())), G_VARIANT_TYPE("(o)"));
  // When the user cannot be found either, the caller sees the by-PID error.
  if (!user) return std::unexpected(by_pid.error());
  auto display = gdbus::call(connection, LOGIND, object_path(*user).c_str(), PROPERTIES, "Get",
                             g_variant_new("(ss)", USER, "Display"), G_VARIANT_TYPE("(v)"));
  if (!display) return std::unexpected(display.error());
  // Properties.Get answers (v): child 0 is the boxed variant, which is unwrapped once more to
  // reach the (so) pair of session id and path.
  gdbus::Variant inner(g_variant_get_child_value(display->get(), 0));
  gdbus::Variant value(g_variant_get_variant(inner.get()));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(so)")))
    return std::unexpected(std::string("nieoczekiwany typ właściwości Display"));
  const gchar* id = nullptr;
  const gchar* path = nullptr;
  g_variant_get(value.get(), "(&s&o)", &id, &path);
  // An empty id means the user has no graphical session, and again the by-PID error is reported.
  if (id == nullptr || *id == '\0') return std::unexpected(by_pid.error());
  return std::string(path);
}

// Any failed call or non-boolean value gives nullopt, so callers can skip that property.
std::optional<bool> read_bool_property(GDBusConnection* connection, const std::string& path,
                                       const char* name) {
  auto reply = gdbus::call(connection, LOGIND, path.c_str(), PROPERTIES, "Get",
                           g_variant_new("(ss)", SESSION, name), G_VARIANT_TYPE("(v)"));
  if (!reply) return std::nullopt;
  gdbus::Variant inner(g_variant_get_child_value(reply->get(), 0));
  gdbus::Variant value(g_variant_get_variant(inner.get()));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

// Maps a changed property to an observation and ignores every other name. Each observation carries
// only its own value and fills the other slot with a fixed one.
void observe_property(const Observe& observe, const char* name, bool value) {
  if (g_strcmp0(name, "LockedHint") == 0) {
    observe({SessionObservation::Kind::LockedHint, value, true});
  } else if (g_strcmp0(name, "Active") == 0) {
    observe({SessionObservation::Kind::Active, false, value});
  }
}

}  // namespace

// Runs on the calling thread and blocks in its own main loop. Setup failures return with a label
// for the step that failed and the error text.
std::optional<SessionEventsFailure> run_session_events(const Observe& observe) {
  gdbus::Context context(g_main_context_new());
  // Everything below delivers to this thread's own context.
  g_main_context_push_thread_default(context.get());
  // Pops the context on every return, including failures. Declared after context, it is destroyed
  // first, so the pop happens before the unref.
  struct PopContext {
    GMainContext* context;
    ~PopContext() { g_main_context_pop_thread_default(context); }
  } pop{context.get()};

  // The connection is owned by this function and released when it returns.
  auto connection = gdbus::connect(G_BUS_TYPE_SYSTEM);
  if (!connection)
    return SessionEventsFailure{"połączenie z magistralą systemową", connection.error()};
  GDBusConnection* bus = connection->get();

  auto session = find_session(bus);
  if (!session) return SessionEventsFailure{"odszukanie sesji logind", session.error()};
  const std::string path = *session;

  // The handlers copy observe, so they stay valid for as long as the loop runs.
  auto on_lock = [observe](GVariant*) {
    observe({SessionObservation::Kind::LockSignal, true, true});
  };
  auto on_unlock = [observe](GVariant*) {
    observe({SessionObservation::Kind::UnlockSignal, false, true});
  };
  // bus and path are captured so that properties the signal only names as invalidated can be read
  // back.
  auto on_properties = [observe, bus, path](GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariantIter* changed = nullptr;
    GVariantIter* invalidated = nullptr;
    const gchar* interface = nullptr;
    // For a{sv} and as, g_variant_get returns new iterators, which must be freed below.
    g_variant_get(parameters, "(&sa{sv}as)", &interface, &changed, &invalidated);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_loop frees the previous name and value on each step; non-boolean values are
    // skipped.
    while (g_variant_iter_loop(changed, "{&sv}", &name, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        observe_property(observe, name, g_variant_get_boolean(value) != FALSE);
    }
    while (g_variant_iter_loop(invalidated, "&s", &name)) {
      // Read synchronously from logind on this thread, so the loop waits for each reply.
      if (auto now = read_bool_property(bus, path, name)) observe_property(observe, name, *now);
    }
    g_variant_iter_free(changed);
    g_variant_iter_free(invalidated);
  };

  // One label covers all three subscriptions, and the chain stops at the first failure.
  const char* step = "subskrypcja sygnałów sesji";
  auto subscribed =
      gdbus::subscribe(bus, LOGIND, SESSION, "Lock", path.c_str(), nullptr, std::move(on_lock));
  if (subscribed)
    subscribed = gdbus::subscribe(bus, LOGIND, SESSION, "Unlock", path.c_str(), nullptr,
                                  std::move(on_unlock));
  if (subscribed)
    subscribed = gdbus::subscribe(bus, LOGIND, PROPERTIES, "PropertiesChanged", path.c_str(),
                                  SESSION, std::move(on_properties));
  if (!subscribed) return SessionEventsFailure{step, subscribed.error()};

  // The state found now is only stored; changes from here on are reported.
  const auto locked = read_bool_property(bus, path, "LockedHint");
  const auto active = read_bool_property(bus, path, "Active");
  // Sent only when both reads succeed; otherwise the first report comes with the next change.
  if (locked && active) observe({SessionObservation::Kind::Initial, *locked, *active});

  gdbus::Loop loop(g_main_loop_new(context.get(), FALSE));
  // Nothing in this function quits the loop, so the return below is reached only if the loop
  // stops.
  g_main_loop_run(loop.get());
  return std::nullopt;
}

}  // namespace kronvik::platform
