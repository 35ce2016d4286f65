#pragma once
// Changes of the user's desktop session as the system reports them. The portable code
// (kronvik/windows_session) turns them into the session-change codes and logs them.
//
// Linux: logind's session object on the system bus: the Lock and Unlock signals and the
// properties LockedHint and Active.
#include <functional>
#include <optional>
#include <string>

namespace kronvik::platform {

struct SessionObservation {
  enum class Kind {
    Initial,     // the state found at set-up: locked and active filled in
    LockSignal,  // the session was asked to lock
    UnlockSignal,
    LockedHint,  // the screen locker's state changed: locked
    Active,      // the session became active (on the console) or not: active
  };
  Kind kind = Kind::Initial;
  bool locked = false;
  bool active = true;
};

// A step of the listener's set-up that failed: the step's name and the system's error text.
struct SessionEventsFailure {
  std::string step;
  std::string error;
};

// Runs the listener on the calling thread: sets up, then delivers every observation to
// `observe` on this thread until the process ends. Returns only when a set-up step fails
// (that step) or the loop ends (none).
std::optional<SessionEventsFailure> run_session_events(
    const std::function<void(const SessionObservation&)>& observe);

}  // namespace kronvik::platform
