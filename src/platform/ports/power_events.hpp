#pragma once
// Power notifications of the system: sleep and resume, and the state of the display.
//
// Linux: logind's PrepareForSleep(true/false) on the system bus (true: suspend, false: resume
// by the user) and org.freedesktop.ScreenSaver's ActiveChanged on the session bus (active:
// display off, inactive: display on).
//
// Threads: listen_for_power_events() subscribes on the calling thread and returns; the
// callbacks then run on a dedicated thread of the adapter (one for both buses), never on the
// caller's main loop. They must return quickly.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace kronvik::platform {

// Display states as the system reports them.
inline constexpr std::uint32_t DISPLAY_OFF = 0;
inline constexpr std::uint32_t DISPLAY_ON = 1;
inline constexpr std::uint32_t DISPLAY_DIMMED = 2;

struct PowerCallbacks {
  std::function<void()> suspend;
  // by_user: the user is present (on Linux every resume counts as one by the user).
  std::function<void(bool by_user)> resume;
  std::function<void(std::uint32_t state)> display;
};

// The outcome of each of the two registrations; an error text for one that failed (no bus,
// no service). A failed registration does not stop the other.
struct PowerRegistration {
  std::expected<void, std::string> sleep_resume;
  std::expected<void, std::string> display_state;
};

// Registers once; never unregistered. The callbacks are kept until the process ends.
PowerRegistration listen_for_power_events(PowerCallbacks callbacks);

}  // namespace kronvik::platform
