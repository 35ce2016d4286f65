#pragma once
// Power notifications: sleep, resume and the display state are logged with the time since the
// matching earlier event; a resume by the user, or the display coming on after it was off,
// asks for an automatic clock-in through the wake callback.
//
// Threads: the notifications arrive on a thread of the platform adapter (never the main
// loop); the context's stamps and display state each have their own mutex, never two held
// together. The wake callback only starts a task and returns.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ports/clock.hpp"

namespace kronvik::shell {
class Shell;
}

namespace kronvik {

inline constexpr std::string_view POWER_TARGET = "kronvik_windows::power";

// Event types of the system's power notifications.
inline constexpr std::uint32_t PBT_APMSUSPEND = 4;
inline constexpr std::uint32_t PBT_APMRESUMESUSPEND = 7;     // resume with the user present
inline constexpr std::uint32_t PBT_APMRESUMEAUTOMATIC = 18;  // resume, user not known
inline constexpr std::uint32_t PBT_POWERSETTINGCHANGE = 0x8013;

using Guid = std::array<std::uint8_t, 16>;
// {6FE69556-704A-47A0-8F24-C28D936FDA47} in the byte order of the system's GUID structure.
inline constexpr Guid GUID_CONSOLE_DISPLAY_STATE = {0x56, 0x95, 0xE6, 0x6F, 0x4A, 0x70, 0xA0, 0x47,
                                                    0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47};

// A power-setting notification: its GUID and data bytes.
struct PowerSetting {
  Guid guid{};
  std::span<const std::uint8_t> data;
};

// Time stamp: wall time (the system's precise time).
using PowerStamp = std::chrono::system_clock::time_point;

// "" without a stamp or for one later than now; else " (po {s} s)", " (po {m} min)" or
// " (po {h} h {m} min)" in whole units, rounded down.
std::string elapsed_suffix(std::optional<PowerStamp> stamp, PowerStamp now);

using WakeCallback = std::function<void()>;

// One per process, kept until it ends.
class PowerNotifyContext {
 public:
  PowerNotifyContext(WakeCallback wake_callback, platform::Clock& clock);

  // The notification routine: logs, stores the stamps, calls the wake callback. Always 0.
  std::uint32_t on_power_notification(std::uint32_t type, const PowerSetting* setting);

  // The same through the platform's events.
  void on_suspend();
  void on_resume(bool by_user);
  void on_display_state(std::uint32_t state);

 private:
  std::optional<PowerStamp> take(std::mutex& mutex, std::optional<PowerStamp>& stamp);
  void store(std::mutex& mutex, std::optional<PowerStamp>& stamp);

  WakeCallback wake_callback_;
  platform::Clock& clock_;
  std::mutex sleep_mutex_;
  std::optional<PowerStamp> sleep_since_;
  std::mutex display_off_mutex_;
  std::optional<PowerStamp> display_off_since_;
  std::mutex display_state_mutex_;
  std::optional<std::uint32_t> display_state_;
};

// Builds the context with a wake callback of spawn_wake_task for this shell and registers the
// platform's power notifications; each failed registration is logged Warn
// "nie udało się zarejestrować powiadomień ({name}): {error}" ("wybudzenie", "stan ekranu") and
// the start goes on. Call once (setup step, after the application state is stored); the
// context lives until the process ends and is returned for inspection.
std::shared_ptr<PowerNotifyContext> register_power_notifications(shell::Shell& shell);
// The same with any wake callback and clock (tests).
std::shared_ptr<PowerNotifyContext> register_power_notifications(WakeCallback wake_callback,
                                                                 platform::Clock& clock);

}  // namespace kronvik
