// The command dispatcher: matches the page's command names, starts the task commands on the
// runtime and runs the others at once, on the main thread.
#include "commands/commands.hpp"

#include <array>
#include <utility>

#include "desktop/auto_clock_in.hpp"
#include "desktop/autostart.hpp"
#include "log/logging.hpp"
#include "server/oauth.hpp"
#include "tray/tray.hpp"
#include "tray/tray_status.hpp"
#include "ui/window.hpp"
#include "runtime/runtime.hpp"

namespace kronvik {

namespace {

namespace asio = boost::asio;
using shell::Answer;
using shell::Json;

// Indexed by the Command's numeric value, so the order here must match the enum exactly;
// same_bytes and command_name both rely on it, e.g. Command::logout is 6 and NAMES[6] is "logout".
constexpr std::array<std::string_view, 16> NAMES = {
    "clock_status",
    "clock_in",
    "clock_out",
    "break_start",
    "break_stop",
    "login",
    "logout",
    "session_info",
    "auto_clock_in",
    "set_autostart",
    "autostart_settings",
    "show_window",
    "update_tray",
    "notify",
    "cancel_login",
    "reopen_login_browser",
};

bool same_bytes(std::string_view name, Command command) {
  return name == NAMES[static_cast<std::size_t>(command)];
}

// Gives the first candidate whose name equals `name` byte for byte, or none when no candidate
// matches; match_command passes only names of the same length.
std::optional<Command> first_of(std::string_view name, std::initializer_list<Command> candidates) {
  for (Command c : candidates)
    if (same_bytes(name, c)) return c;
  return std::nullopt;
}

// Converts between the two JSON types by writing the value out as text and parsing that text back.
Json to_json(const nlohmann::ordered_json& value) { return Json::parse(value.dump()); }

Answer error_answer(const AppError& error) {
  return std::unexpected(shell::Rejection::object(serialize_app_error(error)));
}

// A failed result becomes a rejection carrying the serialized AppError object; a value is turned
// into JSON by `write` and then converted.
template <class T, class Write>
Answer answer_of(const Result<T>& result, Write write) {
  if (!result) return error_answer(result.error());
  return to_json(write(*result));
}

// Only task commands are handled here; any other command answers with the shell's not-found text.
asio::awaitable<Answer> run_task_command(shell::Shell& shell, AppState& state,
                                         const shell::CommandCall& call, Command command) {
  switch (command) {
    case Command::clock_status:
    case Command::clock_in:
    case Command::clock_out:
    case Command::break_start:
    case Command::break_stop: {
      auto result = co_await clock_command(state, command);
      co_return answer_of(result, clock_in_state_json);
    }
    case Command::login: {
      auto result = co_await login_command(shell, state);
      co_return answer_of(result, session_info_json);
    }
    case Command::logout:
      co_await logout_command(state);
      co_return Json(nullptr);
    case Command::session_info: {
      const SessionInfo info = co_await session_info_command(state);
      co_return to_json(session_info_json(info));
    }
    // Three outcomes: an error rejects, an empty inner value answers null, and otherwise the clock
    // status the inner value holds is answered.
    case Command::auto_clock_in: {
      auto result = co_await auto_clock_in(shell, state);
      if (!result) co_return error_answer(result.error());
      if (!*result) co_return Json(nullptr);
      co_return to_json(clock_in_state_json(**result));
    }
    // The arguments are read in order and the first missing or invalid one rejects the call, so
    // nothing is changed and clockIn is not read when enabled fails.
    case Command::set_autostart: {
      auto enabled = shell::read_bool_arg(call, "enabled");
      if (!enabled) co_return std::unexpected(enabled.error());
      auto clock_in = shell::read_bool_arg(call, "clockIn");
      if (!clock_in) co_return std::unexpected(clock_in.error());
      auto result = co_await set_autostart(state.sessions->runtime(), *enabled, *clock_in);
      co_return answer_of(result, autostart_settings_json);
    }
    case Command::autostart_settings: {
      auto result = co_await autostart_settings(state.sessions->runtime());
      co_return answer_of(result, autostart_settings_json);
    }
    default:
      co_return std::unexpected(shell::Rejection::text(shell::command_not_found_text(call.name())));
  }
}

// The task owns the call and a handle to the state until it has answered.
asio::awaitable<void> task(shell::Shell& shell, std::shared_ptr<AppState> state,
                           shell::CommandCall call, Command command) {
  // The shared_ptr parameter keeps the AppState alive while the command awaits, even if the
  // handler's own handle is gone.
  Answer answer = co_await run_task_command(shell, *state, call, command);
  call.answer(std::move(answer));
}

// Both arguments are read before the tray is touched; the first failure rejects the call and
// leaves the tray as it was.
void run_update_tray(shell::Shell& shell, shell::CommandCall& call) {
  auto status = shell::read_command_arg<TrayStatus>(
      call, "status", [](const Json& value) { return deserialize_tray_status(value); });
  if (!status) return call.reject(status.error());
  auto tooltip = shell::read_string_arg(call, "tooltip");
  if (!tooltip) return call.reject(tooltip.error());
  apply_tray_update(shell, *status, *tooltip);
  call.resolve(nullptr);
}

void run_notify(shell::Shell& shell, shell::CommandCall& call) {
  auto title = shell::read_string_arg(call, "title");
  if (!title) return call.reject(title.error());
  auto body = shell::read_string_arg(call, "body");
  if (!body) return call.reject(body.error());
  show_notification(shell, *title, *body);
  call.resolve(nullptr);
}

void run_show_window(shell::Shell& shell, shell::CommandCall& call) {
  auto reason = shell::read_string_arg(call, "reason");
  if (!reason) return call.reject(reason.error());
  show_main_window(shell, *reason);
  call.resolve(nullptr);
}

// The result is logged under the command's name. A failure answers with the serialized AppError
// object, as task commands do, and not with the plain rejection that argument errors give.
void run_reopen_login_browser(shell::Shell& shell, AppState& state, shell::CommandCall& call) {
  auto reopened = reopen_login_browser_command(shell, state);
  log_command_result(command_name(Command::reopen_login_browser), reopened);
  if (!reopened) return call.answer(error_answer(reopened.error()));
  call.resolve(nullptr);
}

}  // namespace

// Example: "notify" has 6 bytes, so it is compared with "logout" and then "notify"; a name of any
// length not listed is never compared. A new command also needs a case for the length of its name.
std::optional<Command> match_command(std::string_view name) {
  // Candidates by length first; the bytes decide among them.
  switch (name.size()) {
    case 5:
      return first_of(name, {Command::login});
    case 6:
      return first_of(name, {Command::logout, Command::notify});
    case 8:
      return first_of(name, {Command::clock_in});
    case 9:
      return first_of(name, {Command::clock_out});
    case 10:
      return first_of(name, {Command::break_stop});
    case 11:
      return first_of(name, {Command::break_start, Command::update_tray, Command::show_window});
    case 12:
      return first_of(name, {Command::session_info, Command::cancel_login, Command::clock_status});
    case 13:
      return first_of(name, {Command::auto_clock_in, Command::set_autostart});
    case 18:
      return first_of(name, {Command::autostart_settings});
    case 20:
      return first_of(name, {Command::reopen_login_browser});
    default:
      return std::nullopt;
  }
}

std::string_view command_name(Command command) { return NAMES[static_cast<std::size_t>(command)]; }

// These five are exactly the commands that invoke_handler answers itself on the main thread; every
// other command is spawned as a task.
bool runs_as_task(Command command) {
  switch (command) {
    case Command::show_window:
    case Command::update_tray:
    case Command::notify:
    case Command::cancel_login:
    case Command::reopen_login_browser:
      return false;
    default:
      return true;
  }
}

std::string state_not_ready_text(std::string_view command) {
  return "application state is not available yet for command " + std::string(command);
}

// The three window and tray commands need no application state, so they run before the state is
// looked up; cancel_login and reopen_login_browser need it but still answer here.
bool invoke_handler(shell::Shell& shell, shell::CommandCall& call) {
  const auto command = match_command(call.name());
  if (!command) return false;

  switch (*command) {
    case Command::update_tray:
      run_update_tray(shell, call);
      return true;
    case Command::notify:
      run_notify(shell, call);
      return true;
    case Command::show_window:
      run_show_window(shell, call);
      return true;
    default:
      break;
  }

  auto state = shell.get_state<AppState>();
  // A missing state still counts as handled: true is returned so the shell does not reject the
  // call a second time.
  if (!state) {
    call.reject(shell::Rejection::text(state_not_ready_text(call.name())));
    return true;
  }
  if (*command == Command::cancel_login) {
    cancel_login_command(*state);
    call.resolve(nullptr);
    return true;
  }
  if (*command == Command::reopen_login_browser) {
    run_reopen_login_browser(shell, *state, call);
    return true;
  }
  // The whole call moves into the task; nothing here waits for it.
  rt::Runtime& runtime = state->sessions->runtime();
  // `call` and the state handle are moved into the task, so neither may be used here afterwards;
  // true is returned before the task answers.
  runtime.spawn(task(shell, std::move(state), std::move(call), *command));
  return true;
}

}  // namespace kronvik
