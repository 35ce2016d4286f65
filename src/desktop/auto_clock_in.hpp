#pragma once
// The automatic clock-in. A trigger (start switches, sign-in, wake) asks the gate for a
// request; the page later calls the command auto_clock_in, which takes the request, reads
// the clock status (retrying while the server cannot be reached) and starts work with the
// trigger auto_start when the employee is off work and nothing blocks it.
//
// Threads: the gate is behind GuardedGate's plain mutex, held only for the short gate steps;
// the command and the wake task are coroutines on the runtime, their pauses runtime timers.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "server/app_state.hpp"
#include "server/records.hpp"

namespace kronvik::shell {
class Shell;
}

namespace kronvik {

inline constexpr std::string_view AUTOSTART_TARGET = "kronvik_windows::autostart";

// Pauses before the 2nd to the 10th status attempt, in seconds (170 s in all).
inline constexpr std::array<std::uint64_t, 9> RETRY_DELAYS = {10, 10, 10, 10, 10, 30, 30, 30, 30};
inline constexpr std::uint64_t AUTO_CLOCK_IN_ATTEMPTS = RETRY_DELAYS.size() + 1;

inline constexpr std::string_view AUTO_CLOCK_IN_EVENT = "auto-clock-in";
inline constexpr std::string_view AUTO_CLOCK_IN_RETRY_EVENT = "auto-clock-in-retry";
inline constexpr std::string_view AUTO_CLOCKIN_DISABLED_CODE = "AUTO_CLOCKIN_DISABLED";

// ---- Gate ---------------------------------------------------------------------------------

// Byte-for-byte membership.
bool contains_string(const std::vector<std::string>& list, std::string_view text);

// Accepts (pending = true) or refuses with an Info line under kronvik_windows::autostart
// "automatyczny clock-in nie zgłoszony: {reason}". `current` is the sign-in now in place: its
// key (without one the disabled test is skipped) and its generation (only an attempt of that
// sign-in counts as "in progress"). The caller holds the gate's lock or owns the fresh gate.
bool request_auto_clock_in(AutoClockInGate& gate, bool enabled, const SessionOwner& current);

// What taking the request found (logged under kronvik_windows::autostart).
enum class AttemptStart { NothingPending, Disabled, Started };
// `owner` must have a key.
AttemptStart begin_attempt(GuardedGate& gate, const SessionOwner& owner);
// Ends the owner's attempt (a newer sign-in's attempt keeps its mark); refused_by_server adds
// the key to the disabled list (once).
void end_attempt(GuardedGate& gate, const SessionOwner& owner, bool refused_by_server);

// ---- Start switches ---------------------------------------------------------------------------

struct StartSwitches {
  bool unlock_start = false;  // some argument is exactly "--unlock"
  bool accepted = false;      // the gate accepted a request
  friend bool operator==(const StartSwitches&, const StartSwitches&) = default;
};

// Evaluates the command line (all arguments, the program path included; compared whole and
// case-sensitively) on the fresh gate and logs the switch lines under kronvik_windows.
// clock_in_setting is read only for an unlock start.
StartSwitches evaluate_start_switches(AutoClockInGate& gate, const SessionOwner& restored,
                                      const std::vector<std::string>& args,
                                      const std::function<bool()>& clock_in_setting);
// With the setting read from the start entry (auto_clock_in_enabled).
StartSwitches evaluate_start_switches(AutoClockInGate& gate, const SessionOwner& restored,
                                      const std::vector<std::string>& args);

// The reason to show the main window with after the switches: "start aplikacji",
// "start po odblokowaniu z clock-inem", or none (an unlock start that was not accepted).
std::optional<std::string_view> start_window_reason(const StartSwitches& switches);

// ---- Command and wake task --------------------------------------------------------------------

struct AutoClockInRetry {
  std::uint64_t attempt = 0;  // the attempt that comes next
  std::uint64_t attempts = AUTO_CLOCK_IN_ATTEMPTS;
  std::optional<std::uint64_t> delay_secs;  // the pause that begins now; none when it is over
  friend bool operator==(const AutoClockInRetry&, const AutoClockInRetry&) = default;
};
// {"attempt":…,"attempts":10,"delay_secs":…|null}
nlohmann::ordered_json auto_clock_in_retry_json(const AutoClockInRetry& retry);

// Broadcasts "auto-clock-in-retry"; a failure is logged Warn and otherwise ignored.
void emit_auto_clock_in_retry(shell::Shell& shell, std::uint64_t attempt,
                              std::optional<std::uint64_t> delay_secs);

// Command auto_clock_in: the resulting clock status, none (answer null) when nothing was done,
// or the error. Pauses on the runtime of state.sessions.
boost::asio::awaitable<Result<std::optional<ClockInState>>> auto_clock_in(shell::Shell& shell,
                                                                          AppState& state);

// The wake task: reads the setting and the key, asks the gate; when accepted shows the main
// window ("automatyczny clock-in po wybudzeniu") and broadcasts "auto-clock-in" (null).
// Does nothing before the application state is stored.
boost::asio::awaitable<void> wake_auto_clock_in_task(shell::Shell& shell);
// The same with an explicit setting reader (tests).
boost::asio::awaitable<void> wake_auto_clock_in_task(shell::Shell& shell,
                                                     std::function<bool()> clock_in_setting);
// The wake callback: starts the wake task on the runtime and returns at once. Any thread;
// never blocks, never debounces.
void spawn_wake_task(shell::Shell& shell);

}  // namespace kronvik
