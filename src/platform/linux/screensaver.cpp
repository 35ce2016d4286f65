// The display state from the session's screen saver: ActiveChanged(true) is "display off",
// ActiveChanged(false) "display on".
#include "platform/linux/gdbus_listen.hpp"
#include "platform/ports/power_events.hpp"

namespace kronvik::platform {

std::expected<void, std::string> listen_for_display_state(
    std::function<void(std::uint32_t)> display) {
  auto connection = gdbus::connect(G_BUS_TYPE_SESSION);
  if (!connection) return std::unexpected(connection.error());
  auto handler = [display = std::move(display)](GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    if (display) display(active ? DISPLAY_OFF : DISPLAY_ON);
  };
  GDBusConnection* bus = connection->get();
  auto subscribed = gdbus::run_on_listener([&] {
    return gdbus::subscribe(bus, "org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver",
                            "ActiveChanged", "/org/freedesktop/ScreenSaver", nullptr,
                            std::move(handler));
  });
  connection->release();  // kept for the subscription, until the process ends
  return subscribed;
}

}  // namespace kronvik::platform
