#pragma once
// Start with the desktop session: the start entry's command text (quoted program path,
// " --autostart", optionally " --clock-in"), the settings read from it, and the two commands
// that read and change it. The entry is the only place where the settings live; every reader
// reads it again, nothing is cached.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/ports/autostart_entry.hpp"
#include "platform/ports/task_scheduler.hpp"

namespace kronvik::rt {
class Runtime;
}

namespace kronvik {

inline constexpr std::string_view AUTOSTART_SWITCH = "--autostart";
inline constexpr std::string_view CLOCK_IN_SWITCH = "--clock-in";
inline constexpr std::string_view UNLOCK_SWITCH = "--unlock";

// The answer of both autostart commands.
struct AutostartSettings {
  bool enabled = false;   // the start entry exists
  bool clock_in = false;  // it holds the switch --clock-in
  friend bool operator==(const AutostartSettings&, const AutostartSettings&) = default;
};

// {"enabled":…,"clock_in":…}, compact, in this key order.
nlohmann::ordered_json autostart_settings_json(const AutostartSettings& settings);
std::string serialize_autostart_settings(const AutostartSettings& settings);

// ---- The command text (pure) ----------------------------------------------------------------

// "\"{program path}\" --autostart" and " --clock-in" when clock_in.
std::string run_command_text(std::string_view program_path, bool clock_in);
// True when a token of the text, split at Unicode white space, is exactly "--clock-in".
bool has_clock_in_switch(std::string_view command_text);
// None: nothing enabled; a text: enabled, clock_in from the switch.
AutostartSettings settings_from_command_text(const std::optional<std::string>& command_text);
// The program path inside a command text: trimmed; a leading double quote takes what follows
// up to the next one (or the rest); otherwise what precedes the first " --", trimmed.
std::string program_path_from_command_text(std::string_view command_text);

// ---- Reading and changing the entry ---------------------------------------------------------

// The settings, or the error text of reading the entry.
using AutostartRead = std::expected<AutostartSettings, std::string>;
AutostartRead read_autostart_settings(platform::AutostartEntry& entry);
AutostartRead read_autostart_settings();  // the process's entry

// The clock_in field of the settings; a read error is logged Warn
// ("autostart: odczyt nie powiódł się: {error}") and gives false. Reads at every call.
bool auto_clock_in_enabled(platform::AutostartEntry& entry);
bool auto_clock_in_enabled();

// Logs Warn "autostart: {op} nie powiódł się: {error}" and returns the internal error
// "Nie udało się {verb} ustawienia uruchamiania z Windows.".
AppError autostart_failure(std::string_view op, std::string_view verb, std::string_view error);

// The start-up line of the settings: Info "autostart przy starcie: włączony={} clock-in={}"
// or Warn "autostart: odczyt nie powiódł się: {error}", both under kronvik_windows.
void log_autostart_at_start(const AutostartRead& read);

// Blocking bodies of the commands (run on the blocking pool). program_path: the running
// program, none when unknown.
Result<void> set_autostart_blocking(platform::AutostartEntry& entry,
                                    platform::TaskScheduler& scheduler,
                                    const std::optional<std::filesystem::path>& program_path,
                                    bool enabled, bool clock_in);
Result<AutostartSettings> autostart_settings_blocking(platform::AutostartEntry& entry);

// Command set_autostart: clock_in is forced off when enabled is off; logs
// "autostart: włączony={} clock-in={}", runs the blocking body on the blocking pool and answers
// the settings as requested (not read back), or the error. Uses the process's entry, task
// scheduler and program path.
boost::asio::awaitable<Result<AutostartSettings>> set_autostart(rt::Runtime& runtime, bool enabled,
                                                                bool clock_in);
// Command autostart_settings: the settings read on the blocking pool, or the error.
boost::asio::awaitable<Result<AutostartSettings>> autostart_settings(rt::Runtime& runtime);

}  // namespace kronvik
