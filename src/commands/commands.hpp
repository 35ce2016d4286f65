#pragma once
// The page's commands: the one handler that the window shell hands every page call to, the
// clock commands, and the sign-in commands. Eleven commands run as tasks on the async
// runtime and answer their call when done; five run at once on the thread that delivered
// the call (the main thread).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/app_state.hpp"
#include "core/errors.hpp"
#include "server/records.hpp"
#include "platform/ports/opener.hpp"
#include "shell/shell.hpp"

namespace kronvik {

inline constexpr std::string_view COMMANDS_TARGET = "kronvik_windows::commands";

// The sixteen commands of the page.
enum class Command : std::uint8_t {
  clock_status,
  clock_in,
  clock_out,
  break_start,
  break_stop,
  login,
  logout,
  session_info,
  auto_clock_in,
  set_autostart,
  autostart_settings,
  show_window,
  update_tray,
  notify,
  cancel_login,
  reopen_login_browser,
};

// The command of exactly this name (byte for byte: no trimming, no case folding).
std::optional<Command> match_command(std::string_view name);
std::string_view command_name(Command command);
// Task commands run on the runtime; the others at once in the handler.
bool runs_as_task(Command command);

// The shell's text when a command needs the application state before it was stored.
std::string state_not_ready_text(std::string_view command);
inline constexpr std::string_view REOPEN_FINISHED_TEXT = "Logowanie już się zakończyło.";
// Time limit of the revocation request sent at sign-out.
inline constexpr std::chrono::seconds REVOKE_TIME_LIMIT{10};

// The window shell's browser as the sign-in's opener.
class ShellOpener final : public platform::Opener {
 public:
  explicit ShellOpener(shell::Shell& shell) : shell_(shell) {}
  std::expected<void, std::string> open_url(std::string_view url) override;

 private:
  shell::Shell& shell_;
};

// The handler of every page call. False: the name is not a command, and the call is left
// untouched for the shell to reject. Main thread.
bool invoke_handler(shell::Shell& shell, shell::CommandCall& call);

// ---- Clock commands (one attendance call each; failures logged under the command's name).

// clock_status, clock_in, clock_out, break_start or break_stop.
boost::asio::awaitable<Result<ClockInState>> clock_command(AppState& state, Command command);

// ---- Sign-in commands.

// The browser sign-in; on success the session is replaced as a whole, the automatic
// clock-in is requested (when the setting allows) and the main window is shown.
boost::asio::awaitable<Result<SessionInfo>> login_command(shell::Shell& shell, AppState& state);
// Signs out locally first (session.bin deleted, session emptied), then revokes the refresh
// token at the server with a 10-second limit. Never fails.
boost::asio::awaitable<void> logout_command(AppState& state);
boost::asio::awaitable<SessionInfo> session_info_command(AppState& state);

// Sends the cancel signal of the running sign-in, if there is one. Never fails.
void cancel_login_command(AppState& state);
// Opens the running sign-in's authorize URL in the browser again.
Result<void> reopen_login_browser_command(shell::Shell& shell, AppState& state);

}  // namespace kronvik
