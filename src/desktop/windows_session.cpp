/*
 * Turns session observations from the platform into the system's session-change codes and logs
 * each one as a readable line. SessionChangeTracker keeps the last known lock and console-active
 * states and reports a code only when one of them changes. session_events_thread feeds the tracker
 * every observation from run_session_events.
 */
#include "desktop/windows_session.hpp"

#include "log/logging.hpp"

namespace kronvik {

std::optional<std::string_view> session_change_text(std::uint32_t code) {
  switch (code) {
    case WTS_CONSOLE_CONNECT:
      return "powrót do konsoli (np. po przełączeniu użytkownika)";
    case WTS_CONSOLE_DISCONNECT:
      return "odłączenie od konsoli (np. przełączenie na innego użytkownika)";
    case WTS_REMOTE_CONNECT:
      return "połączenie zdalne (RDP)";
    case WTS_REMOTE_DISCONNECT:
      return "rozłączenie zdalne (RDP)";
    case WTS_SESSION_LOGON:
      return "zalogowanie";
    case WTS_SESSION_LOGOFF:
      return "wylogowanie";
    case WTS_SESSION_LOCK:
      return "blokada";
    case WTS_SESSION_UNLOCK:
      return "odblokowanie";
    default:
      // Codes without a text give none, and log_session_change then writes nothing.
      return std::nullopt;
  }
}

void log_session_change(std::uint32_t code) {
  if (auto text = session_change_text(code))
    log::info(WINDOWS_SESSION_TARGET, "sesja Windows: {}", *text);
}

std::optional<std::uint32_t> SessionChangeTracker::observe(
    const platform::SessionObservation& observation) {
  using Kind = platform::SessionObservation::Kind;
  const auto lock_state = [this](bool locked) -> std::optional<std::uint32_t> {
    if (locked_ == locked) return std::nullopt;
    locked_ = locked;
    return locked ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK;
  };
  switch (observation.kind) {
    // The initial observation sets the baseline without a report, so the state found at start is
    // never logged as a change.
    case Kind::Initial:
      locked_ = observation.locked;
      active_ = observation.active;
      return std::nullopt;
    // Signals and hints both go through lock_state, so a repeated lock reports only once. A lock
    // signal followed by a locked hint gives WTS_SESSION_LOCK, then nothing.
    case Kind::LockSignal:
      return lock_state(true);
    case Kind::UnlockSignal:
      return lock_state(false);
    case Kind::LockedHint:
      return lock_state(observation.locked);
    case Kind::Active:
      if (active_ == observation.active) return std::nullopt;
      active_ = observation.active;
      // Becoming active maps to a console connect, and becoming inactive to a console disconnect.
      return observation.active ? WTS_CONSOLE_CONNECT : WTS_CONSOLE_DISCONNECT;
  }
  return std::nullopt;
}

void session_events_thread() {
  SessionChangeTracker tracker;
  const auto failure = platform::run_session_events([&](const platform::SessionObservation& seen) {
    if (auto code = tracker.observe(seen)) log_session_change(*code);
  });
  // The failure's step and error are formatted only when a Warn under this target would be
  // written.
  if (failure && log::passes(log::Level::Warn, WINDOWS_SESSION_TARGET))
    log::warn(WINDOWS_SESSION_TARGET,
              "sesja Windows: nie udało się zarejestrować powiadomień ({}): {}", failure->step,
              failure->error);
}

}  // namespace kronvik
