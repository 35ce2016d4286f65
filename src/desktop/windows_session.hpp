#pragma once
// Session notifications of the user's desktop session (connect, disconnect, lock, unlock,
// ...): only logged, under kronvik_windows::windows_session, as "sesja Windows: {text}".
// An unlock starts nothing here.
//
// Threads: session_events_thread() is the body of a detached thread started once by the
// setup step; it runs the platform's listener (its own GLib main context on Linux) until the
// process ends.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/ports/session_events.hpp"

namespace kronvik {

inline constexpr std::string_view WINDOWS_SESSION_TARGET = "kronvik_windows::windows_session";

inline constexpr std::uint32_t WTS_CONSOLE_CONNECT = 1;
inline constexpr std::uint32_t WTS_CONSOLE_DISCONNECT = 2;
inline constexpr std::uint32_t WTS_REMOTE_CONNECT = 3;
inline constexpr std::uint32_t WTS_REMOTE_DISCONNECT = 4;
inline constexpr std::uint32_t WTS_SESSION_LOGON = 5;
inline constexpr std::uint32_t WTS_SESSION_LOGOFF = 6;
inline constexpr std::uint32_t WTS_SESSION_LOCK = 7;
inline constexpr std::uint32_t WTS_SESSION_UNLOCK = 8;

// The text of a session-change code 1..8; none for others.
std::optional<std::string_view> session_change_text(std::uint32_t code);
// Info "sesja Windows: {text}" for codes 1..8; others are ignored.
void log_session_change(std::uint32_t code);

// Turns the platform's observations into session-change codes: a lock or unlock is reported
// once however many of the signal and the hint tell it; the state found at set-up is only
// stored. One per listener thread; not thread-safe.
class SessionChangeTracker {
 public:
  std::optional<std::uint32_t> observe(const platform::SessionObservation& observation);

 private:
  std::optional<bool> locked_;
  std::optional<bool> active_;
};

// Body of the session thread: runs the listener and logs each change; a failed set-up step is
// logged Warn "sesja Windows: nie udało się zarejestrować powiadomień ({step}): {error}" and
// the thread ends.
void session_events_thread();

}  // namespace kronvik
