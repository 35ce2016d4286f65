// Sleep and resume from logind: PrepareForSleep(true) before the system sleeps,
// PrepareForSleep(false) after it woke (the user is back).
#include <memory>

#include "platform/linux/gdbus_listen.hpp"
#include "platform/ports/power_events.hpp"

namespace kronvik::platform {

// Defined in screensaver.cpp.
std::expected<void, std::string> listen_for_display_state(
    std::function<void(std::uint32_t)> display);

namespace {

// Opens its own system-bus connection and subscribes on the listener thread, so PrepareForSleep is
// delivered there whatever the toolkit's loop is doing.
std::expected<void, std::string> listen_for_sleep(std::function<void()> suspend,
                                                  std::function<void(bool)> resume) {
  auto connection = gdbus::connect(G_BUS_TYPE_SYSTEM);
  if (!connection) return std::unexpected(connection.error());
  auto handler = [suspend = std::move(suspend), resume = std::move(resume)](GVariant* parameters) {
    // A payload of any other shape is ignored rather than read.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = FALSE;
    g_variant_get(parameters, "(b)", &starting);
    if (starting) {
      if (suspend) suspend();
    } else if (resume) {
      // Always passes true from this source. A null callback is skipped, as with suspend.
      resume(true);
    }
  };
  GDBusConnection* bus = connection->get();
  // Capturing by reference works here because run_on_listener waits until the lambda has run.
  auto subscribed = gdbus::run_on_listener([&] {
    return gdbus::subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                            "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                            std::move(handler));
  });
  connection->release();  // kept for the subscription, until the process ends
  return subscribed;
}

}  // namespace

// The two sources are set up independently: a failure of one leaves the other registered, and each
// result is kept for the caller.
PowerRegistration listen_for_power_events(PowerCallbacks callbacks) {
  PowerRegistration registration;
  registration.sleep_resume =
      listen_for_sleep(std::move(callbacks.suspend), std::move(callbacks.resume));
  registration.display_state = listen_for_display_state(std::move(callbacks.display));
  return registration;
}

}  // namespace kronvik::platform
