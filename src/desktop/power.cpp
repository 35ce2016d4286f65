/*
 * Turns power notifications into log lines and wake requests. A sleep or display-off event stores
 * a wall-clock stamp under its own mutex. The matching resume or display-on takes and clears that
 * stamp and logs the time since it through elapsed_suffix. A resume by the user, or the display
 * going from off to on, calls the wake callback. on_power_notification decodes the system's event
 * type and display-state bytes into the same three handlers that the platform callbacks reach, and
 * register_power_notifications ties the context to those callbacks.
 */
#include "desktop/power.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/auto_clock_in.hpp"
#include "log/logging.hpp"
#include "platform/ports/power_events.hpp"

namespace kronvik {

namespace {

// The system's time stamps count 100-nanosecond units.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
// Turns the tick count into whole seconds, so it must match the Ticks ratio.
constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;

}  // namespace

std::string elapsed_suffix(std::optional<PowerStamp> stamp, PowerStamp now) {
  // A stamp later than now gives no suffix, so a negative span is never printed.
  if (!stamp || *stamp > now) return "";
  const std::int64_t ticks = std::chrono::duration_cast<Ticks>(now - *stamp).count();
  // Integer division rounds down: 3725 s gives 3725 / 3600 = 1 h and 125 / 60 = 2 min, so " (po 1
  // h 2 min)". A value of 59 s stays in seconds.
  const std::int64_t s = ticks / TICKS_PER_SECOND;
  if (s >= 3600) return fmt::format(" (po {} h {} min)", s / 3600, (s % 3600) / 60);
  if (s >= 60) return fmt::format(" (po {} min)", s / 60);
  return fmt::format(" (po {} s)", s);
}

PowerNotifyContext::PowerNotifyContext(WakeCallback wake_callback, platform::Clock& clock)
    : wake_callback_(std::move(wake_callback)), clock_(clock) {}

std::optional<PowerStamp> PowerNotifyContext::take(std::mutex& mutex,
                                                   std::optional<PowerStamp>& stamp) {
  std::lock_guard lock(mutex);
  // Taking clears the stamp, so a second resume without a new suspend logs no elapsed time.
  return std::exchange(stamp, std::nullopt);
}

void PowerNotifyContext::store(std::mutex& mutex, std::optional<PowerStamp>& stamp) {
  std::lock_guard lock(mutex);
  stamp = clock_.wall_now();
}

std::uint32_t PowerNotifyContext::on_power_notification(std::uint32_t type,
                                                        const PowerSetting* setting) {
  switch (type) {
    case PBT_APMSUSPEND:
      on_suspend();
      break;
    case PBT_APMRESUMESUSPEND:
      on_resume(true);
      break;
    case PBT_APMRESUMEAUTOMATIC:
      on_resume(false);
      break;
    case PBT_POWERSETTINGCHANGE:
      // Only the console display state is handled. Data shorter than four bytes is ignored instead
      // of being read past its end.
      if (setting != nullptr && setting->guid == GUID_CONSOLE_DISPLAY_STATE &&
          setting->data.size() >= 4) {
        const auto& d = setting->data;
        // The first four bytes form a little-endian 32-bit value: bytes 01 00 00 00 give 1.
        on_display_state(static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
                         static_cast<std::uint32_t>(d[2]) << 16 |
                         static_cast<std::uint32_t>(d[3]) << 24);
      }
      break;
    default:
      break;
  }
  return 0;
}

void PowerNotifyContext::on_suspend() {
  log::info(POWER_TARGET, "uśpienie komputera");
  store(sleep_mutex_, sleep_since_);
}

void PowerNotifyContext::on_resume(bool by_user) {
  const std::string suffix = elapsed_suffix(take(sleep_mutex_, sleep_since_), clock_.wall_now());
  if (by_user) {
    log::info(POWER_TARGET, "wybudzenie z uśpienia przez użytkownika{}", suffix);
    wake_callback_();
  } else {
    log::info(POWER_TARGET, "wybudzenie z uśpienia{}", suffix);
  }
}

void PowerNotifyContext::on_display_state(std::uint32_t state) {
  std::optional<std::uint32_t> previous;
  {
    std::lock_guard lock(display_state_mutex_);
    // The old state is swapped out under the lock, and the lock is released before logging and the
    // callback, so no mutex is held while they run.
    previous = std::exchange(display_state_, state);
  }
  // Only a change from off to on wakes. A first state (previous empty) or a repeated on does
  // nothing, and a repeated off overwrites the stamp, so the time counts from the latest off.
  if (state == platform::DISPLAY_ON && previous == platform::DISPLAY_OFF) {
    const std::string suffix =
        elapsed_suffix(take(display_off_mutex_, display_off_since_), clock_.wall_now());
    log::info(POWER_TARGET, "włączenie ekranu po wyłączeniu{}", suffix);
    wake_callback_();
  } else if (state == platform::DISPLAY_OFF) {
    log::info(POWER_TARGET, "wyłączenie ekranu");
    store(display_off_mutex_, display_off_since_);
  }
}

std::shared_ptr<PowerNotifyContext> register_power_notifications(WakeCallback wake_callback,
                                                                 platform::Clock& clock) {
  auto context = std::make_shared<PowerNotifyContext>(std::move(wake_callback), clock);
  // The adapter keeps the callbacks, and with them the context, until the process ends.
  platform::PowerCallbacks callbacks{
      [context] { context->on_suspend(); },
      [context](bool by_user) { context->on_resume(by_user); },
      [context](std::uint32_t state) { context->on_display_state(state); },
  };
  const platform::PowerRegistration registration =
      platform::listen_for_power_events(std::move(callbacks));
  // A failed registration is only logged, and the context is still returned.
  if (!registration.sleep_resume)
    log::warn(POWER_TARGET, "nie udało się zarejestrować powiadomień ({}): {}", "wybudzenie",
              registration.sleep_resume.error());
  if (!registration.display_state)
    log::warn(POWER_TARGET, "nie udało się zarejestrować powiadomień ({}): {}", "stan ekranu",
              registration.display_state.error());
  return context;
}

std::shared_ptr<PowerNotifyContext> register_power_notifications(shell::Shell& shell) {
  // The shell is captured by reference, so it must outlive the context, which is kept until the
  // process ends.
  return register_power_notifications([&shell] { spawn_wake_task(shell); },
                                      platform::system_clock());
}

}  // namespace kronvik
