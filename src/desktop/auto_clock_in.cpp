/*
 * Runs the automatic clock-in through a shared gate. A trigger (start switches or the wake task)
 * calls request_auto_clock_in to set pending. The auto_clock_in command then takes the request
 * with begin_attempt, which marks the attempt with the sign-in's generation. An AttemptGuard
 * clears that mark on every exit and records a server refusal in the disabled list. The command
 * reads the status, retries network and timeout failures with the RETRY_DELAYS pauses, and posts a
 * start only when the employee is clocked out and nothing blocks it.
 */
#include "desktop/auto_clock_in.hpp"

#include <algorithm>
#include <chrono>

#include "desktop/autostart.hpp"
#include "log/logging.hpp"
#include "runtime/runtime.hpp"
#include "server/api.hpp"
#include "server/session.hpp"
#include "shell/shell.hpp"
#include "ui/window.hpp"

namespace kronvik {

namespace {

constexpr std::string_view COMMANDS_TARGET = "kronvik_windows::commands";
constexpr std::string_view COMMAND_NAME = "auto_clock_in";

// Only this code, arriving as an OAuth or Api error, means the server refuses; any other error
// leaves the employee eligible for later requests.
bool is_server_refusal(const AppError& error) {
  return (error.kind == ErrorKind::OAuth || error.kind == ErrorKind::Api) &&
         error.code == AUTO_CLOCKIN_DISABLED_CODE;
}

// Only these two kinds are retried. Any other error ends the status loop at once.
bool is_unreachable(const AppError& error) {
  return error.kind == ErrorKind::Network || error.kind == ErrorKind::Timeout;
}

// Ends the attempt however the command leaves it, so the gate never stays "in progress".
class AttemptGuard {
 public:
  AttemptGuard(GuardedGate& gate, const SessionOwner& owner) : gate_(gate), owner_(owner) {}
  // The destructor runs on every co_return of auto_clock_in, including the paths where the session
  // ended, so the in-progress mark cannot outlive the attempt.
  ~AttemptGuard() { end_attempt(gate_, owner_, refused_); }
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;
  void refused_by_server() { refused_ = true; }

 private:
  GuardedGate& gate_;
  const SessionOwner& owner_;
  bool refused_ = false;
};

}  // namespace

bool contains_string(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The checks run in a fixed order, and the first match gives the logged reason. Only a request
// that passes all of them sets pending.
bool request_auto_clock_in(AutoClockInGate& gate, bool enabled, const SessionOwner& current) {
  std::string_view reason;
  if (!enabled) {
    reason = "wyłączony w ustawieniach";
  } else if (gate.pending) {
    reason = "poprzednie zgłoszenie już czeka na wykonanie";
  } else if (gate.in_progress == current.generation) {
    reason = "próba w toku";
  } else if (current.key && contains_string(gate.disabled, *current.key)) {
    reason =
        "serwer odmówił temu pracownikowi (AUTO_CLOCKIN_DISABLED) – do ponownego uruchomienia "
        "aplikacji";
  } else {
    gate.pending = true;
    return true;
  }
  log::info(AUTOSTART_TARGET, "automatyczny clock-in nie zgłoszony: {}", reason);
  return false;
}

AttemptStart begin_attempt(GuardedGate& guarded, const SessionOwner& owner) {
  std::lock_guard lock(guarded.mutex);
  AutoClockInGate& gate = guarded.gate;
  // pending is cleared before the disabled test, so a request for a refused employee is used up
  // rather than left waiting.
  const bool was_pending = std::exchange(gate.pending, false);
  if (!was_pending) {
    log::info(AUTOSTART_TARGET, "automatyczny clock-in: nic nie czeka");
    return AttemptStart::NothingPending;
  }
  // The caller must pass an owner with a key; auto_clock_in returns earlier when there is none.
  if (contains_string(gate.disabled, *owner.key)) {
    log::info(AUTOSTART_TARGET,
              "automatyczny clock-in pominięty: serwer odmówił temu pracownikowi "
              "(AUTO_CLOCKIN_DISABLED)");
    return AttemptStart::Disabled;
  }
  gate.in_progress = owner.generation;
  return AttemptStart::Started;
}

void end_attempt(GuardedGate& guarded, const SessionOwner& owner, bool refused_by_server) {
  std::lock_guard lock(guarded.mutex);
  AutoClockInGate& gate = guarded.gate;
  // If a newer sign-in has already started its own attempt, its mark is left untouched.
  if (gate.in_progress == owner.generation) gate.in_progress.reset();
  // The duplicate check keeps each key in the list at most once, however many refusals arrive.
  if (refused_by_server && !contains_string(gate.disabled, *owner.key))
    gate.disabled.push_back(*owner.key);
}

StartSwitches evaluate_start_switches(AutoClockInGate& gate, const SessionOwner& restored,
                                      const std::vector<std::string>& args,
                                      const std::function<bool()>& clock_in_setting) {
  const auto has = [&](std::string_view wanted) {
    return std::find(args.begin(), args.end(), wanted) != args.end();
  };
  // An unlock start takes precedence over the other switches, and only this path reads the
  // setting. The clock-in switch alone counts only together with the autostart switch, and it is
  // then accepted without reading the setting.
  if (has(UNLOCK_SWITCH)) {
    const bool accepted = request_auto_clock_in(gate, clock_in_setting(), restored);
    log::info(log::MAIN_TARGET,
              "uruchomienie po odblokowaniu sesji (Harmonogram zadań), clock-in={}", accepted);
    return {true, accepted};
  }
  const bool autostart = has(AUTOSTART_SWITCH);
  bool accepted = false;
  if (autostart && has(CLOCK_IN_SWITCH)) accepted = request_auto_clock_in(gate, true, restored);
  if (autostart)
    log::info(log::MAIN_TARGET, "uruchomienie z autostartu Windows, clock-in={}", accepted);
  return {false, accepted};
}

StartSwitches evaluate_start_switches(AutoClockInGate& gate, const SessionOwner& restored,
                                      const std::vector<std::string>& args) {
  return evaluate_start_switches(gate, restored, args, [] { return auto_clock_in_enabled(); });
}

std::optional<std::string_view> start_window_reason(const StartSwitches& switches) {
  // Any non-unlock start shows the window. An unlock start shows it only when the request was
  // accepted.
  if (!switches.unlock_start) return show_reason::APP_START;
  if (switches.accepted) return show_reason::UNLOCK_START_WITH_CLOCK_IN;
  return std::nullopt;
}

nlohmann::ordered_json auto_clock_in_retry_json(const AutoClockInRetry& retry) {
  nlohmann::ordered_json out;
  out["attempt"] = retry.attempt;
  out["attempts"] = retry.attempts;
  // delay_secs is written as JSON null when absent, which tells the page the pause is over.
  out["delay_secs"] = retry.delay_secs ? nlohmann::ordered_json(*retry.delay_secs) : nullptr;
  return out;
}

void emit_auto_clock_in_retry(shell::Shell& shell, std::uint64_t attempt,
                              std::optional<std::uint64_t> delay_secs) {
  const shell::Json payload(
      auto_clock_in_retry_json({attempt, AUTO_CLOCK_IN_ATTEMPTS, delay_secs}));
  if (auto sent = shell.emit_event(AUTO_CLOCK_IN_RETRY_EVENT, payload); !sent)
    log::warn(COMMANDS_TARGET, "nie udało się powiadomić okna o ponowieniu clock-inu: {}",
              sent.error());
}

boost::asio::awaitable<Result<std::optional<ClockInState>>> auto_clock_in(shell::Shell& shell,
                                                                          AppState& state) {
  // The plan belongs to this sign-in: it sends nothing once the employee has signed out or
  // someone else has signed in, and a refusal is only ever this employee's.
  const SessionOwner owner = co_await session_owner(*state.sessions);
  // With no sign-in there is no key to check, so the pending request is left for a later call.
  if (!owner.key) {
    log::info(COMMANDS_TARGET, "automatyczny clock-in: brak sesji – czeka na zalogowanie");
    co_return std::nullopt;
  }
  if (begin_attempt(state.auto_clock_in_gate, owner) != AttemptStart::Started)
    co_return std::nullopt;
  AttemptGuard attempt_guard(state.auto_clock_in_gate, owner);
  const auto session_ended = [] {
    log::info(COMMANDS_TARGET,
              "automatyczny clock-in przerwany: w międzyczasie wylogowano lub zalogowano ponownie");
  };

  log::info(COMMANDS_TARGET, "automatyczny clock-in");
  rt::Runtime& runtime = state.sessions->runtime();

  // The network error is only a placeholder; the loop always overwrites it on its first pass.
  Result<ClockInState> status = std::unexpected(AppError::network());
  for (std::uint64_t attempt = 1;; ++attempt) {
    ApiRequest request{state.config,
                       *state.client,
                       *state.api_sessions,
                       http::Method::Get,
                       "api/ext/clockin/status",
                       std::nullopt};
    // An empty result means the sign-in's generation no longer holds, so nothing more is sent.
    auto tried = co_await api_request_in_session(std::move(request), owner.generation);
    if (!tried) {
      session_ended();
      co_return std::nullopt;
    }
    status = std::move(*tried);
    // The loop ends on success, on a non-retryable error, or after 10 attempts. Because it breaks
    // once attempt reaches 10, attempt is at most 9 below, and RETRY_DELAYS[attempt - 1] stays
    // within index 0 to 8.
    if (status || !is_unreachable(status.error()) || attempt >= AUTO_CLOCK_IN_ATTEMPTS) break;
    const std::uint64_t delay = RETRY_DELAYS[attempt - 1];
    log::info(COMMANDS_TARGET,
              "automatyczny clock-in: brak połączenia, próba {}/{}, kolejna za {} s", attempt,
              AUTO_CLOCK_IN_ATTEMPTS, delay);
    // Example: attempt 1 fails with a timeout. The page hears attempt 2 with delay 10, the task
    // sleeps 10 s, and then the page hears attempt 2 with null.
    emit_auto_clock_in_retry(shell, attempt + 1, delay);
    co_await runtime.sleep(std::chrono::seconds(delay));
    // A sign-out or another sign-in during the pause ends the plan before the page, which by
    // now shows someone else's day, hears of a next attempt.
    if ((co_await session_owner(*state.sessions)).generation != owner.generation) {
      session_ended();
      co_return std::nullopt;
    }
    emit_auto_clock_in_retry(shell, attempt + 1, std::nullopt);
  }
  log_command_result(COMMAND_NAME, status);

  Result<std::optional<ClockInState>> answer = std::nullopt;
  if (!status) {
    answer = std::unexpected(status.error());
  } else if (status->status == "clocked_out" && !status->clock_in_blocked) {
    ApiRequest start{state.config,
                     *state.client,
                     *state.api_sessions,
                     http::Method::Post,
                     "api/ext/clockin/start",
                     std::vector<form::Pair>{{"trigger", "auto_start"}}};
    auto tried = co_await api_request_in_session(std::move(start), owner.generation);
    if (!tried) {
      session_ended();
      co_return std::nullopt;
    }
    Result<ClockInState> started = std::move(*tried);
    log_command_result(COMMAND_NAME, started);
    if (started)
      answer = std::optional<ClockInState>(std::move(*started));
    else
      answer = std::unexpected(std::move(started.error()));
  } else {
    // Here a clocked_out status must have clock_in_blocked set, since the branch above took the
    // unblocked case.
    if (status->status == "clocked_out")
      log::info(COMMANDS_TARGET,
                "automatyczny clock-in pominięty: clock-in niemożliwy, error_code={}",
                log::capped(status->clock_in_blocked->code));
    else
      log::info(COMMANDS_TARGET, "automatyczny clock-in pominięty: status={}",
                log::capped(status->status));
    answer = std::optional<ClockInState>(std::move(*status));
  }

  // A refusal from either the status or the start request disables this key until restart; the
  // guard adds the key when it is destroyed.
  if (!answer && is_server_refusal(answer.error())) {
    log::info(COMMANDS_TARGET,
              "automatyczny clock-in wyłączony w profilu pracownika – bez ponawiania do ponownego "
              "uruchomienia aplikacji");
    attempt_guard.refused_by_server();
  }
  co_return answer;
}

boost::asio::awaitable<void> wake_auto_clock_in_task(shell::Shell& shell,
                                                     std::function<bool()> clock_in_setting) {
  const auto state = shell.get_state<AppState>();
  if (!state) co_return;
  // The setting is a file read: keep it off the runtime's workers.
  auto read_setting = [setting = std::move(clock_in_setting)] { return setting(); };
  // The file read runs through run_blocking so it does not tie up the runtime's workers.
  const bool enabled = co_await state->sessions->runtime().run_blocking(std::move(read_setting));
  // Both awaits finish before the lock is taken, so the plain mutex is never held across a
  // suspension.
  const SessionOwner current = co_await session_owner(*state->sessions);
  bool accepted = false;
  {
    std::lock_guard lock(state->auto_clock_in_gate.mutex);
    accepted = request_auto_clock_in(state->auto_clock_in_gate.gate, enabled, current);
  }
  if (!accepted) co_return;
  log::info(COMMANDS_TARGET, "automatyczny clock-in po wybudzeniu, zalogowany={}",
            current.key.has_value());
  show_main_window(shell, show_reason::WAKE_AUTO_CLOCK_IN);
  if (auto sent = shell.emit_event(AUTO_CLOCK_IN_EVENT, nullptr); !sent)
    log::warn(COMMANDS_TARGET, "nie udało się powiadomić okna o clock-inie po wybudzeniu: {}",
              sent.error());
}

boost::asio::awaitable<void> wake_auto_clock_in_task(shell::Shell& shell) {
  return wake_auto_clock_in_task(shell,
                                 std::function<bool()>([] { return auto_clock_in_enabled(); }));
}

// If the application state has not been stored yet, this returns without starting anything.
void spawn_wake_task(shell::Shell& shell) {
  const auto state = shell.get_state<AppState>();
  if (!state) return;
  state->sessions->runtime().spawn(wake_auto_clock_in_task(shell));
}

}  // namespace kronvik
