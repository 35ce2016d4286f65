// The five clock commands: one attendance call each, answered with the clock status the
// server returns. Whether an action is allowed in the current status is the server's call.
#include <utility>
#include <vector>

#include "server/api.hpp"
#include "commands/commands.hpp"

namespace kronvik {

namespace {

struct ClockCall {
  http::Method method;
  std::string_view path;
  // none: no body; an empty list: an empty form.
  bool has_form;
  bool manual_trigger;
};

ClockCall clock_call(Command command) {
  switch (command) {
    case Command::clock_in:
      return {http::Method::Post, "api/ext/clockin/start", true, true};
    case Command::clock_out:
      return {http::Method::Post, "api/ext/clockin/stop", true, false};
    case Command::break_start:
      return {http::Method::Post, "api/ext/clockin/break-start", true, false};
    case Command::break_stop:
      return {http::Method::Post, "api/ext/clockin/break-stop", true, false};
    case Command::clock_status:
    default:
      return {http::Method::Get, "api/ext/clockin/status", false, false};
  }
}

}  // namespace

boost::asio::awaitable<Result<ClockInState>> clock_command(AppState& state, Command command) {
  const ClockCall call = clock_call(command);
  std::optional<std::vector<form::Pair>> form;
  if (call.has_form) {
    form.emplace();
    // Arguments of the page are never read: a clock-in by the employee is always manual.
    if (call.manual_trigger) form->emplace_back("trigger", "manual");
  }
  // Named before the await: g++ 12 destroys aggregates built inside it twice.
  ApiRequest request{state.config, *state.client,          *state.api_sessions,
                     call.method,  std::string(call.path), std::move(form)};
  auto result = co_await api_request(std::move(request));
  log_command_result(command_name(command), result);
  co_return result;
}

}  // namespace kronvik
