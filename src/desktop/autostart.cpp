/*
 * Keeps the Windows start entry's command text in step with the autostart settings. The text is
 * built from the program path and switches, and read back by looking for the clock-in switch as a
 * whole token. Writing goes through the blocking functions, which write or remove the entry first
 * and then install or remove the unlock task; only an entry failure becomes an error. The async
 * wrappers run that work through run_blocking and turn any exception into an internal error with a
 * generic message.
 */
#include "desktop/autostart.hpp"

#include <exception>

#include "core/json_reader.hpp"
#include "log/logging.hpp"
#include "log/redact.hpp"
#include "desktop/unlock_task.hpp"
#include "platform/ports/paths.hpp"
#include "runtime/runtime.hpp"

namespace kronvik {

namespace {

constexpr std::string_view COMMANDS_TARGET = "kronvik_windows::commands";
constexpr std::string_view UNEXPECTED_TEXT =
    "Wystąpił nieoczekiwany błąd aplikacji. Spróbuj ponownie.";

// The exception text goes only to the log; the caller receives the fixed user message.
AppError interrupted(const std::exception& error) {
  log::error(COMMANDS_TARGET, "zadanie w tle przerwane: {}", error.what());
  return AppError::internal(std::string(UNEXPECTED_TEXT));
}

}  // namespace

nlohmann::ordered_json autostart_settings_json(const AutostartSettings& settings) {
  nlohmann::ordered_json out;
  out["enabled"] = settings.enabled;
  out["clock_in"] = settings.clock_in;
  return out;
}

std::string serialize_autostart_settings(const AutostartSettings& settings) {
  return json::write_text(autostart_settings_json(settings));
}

// Example: for program path P with clock_in true, the result is the quoted P, a space,
// AUTOSTART_SWITCH, a space and CLOCK_IN_SWITCH.
std::string run_command_text(std::string_view program_path, bool clock_in) {
  std::string text = "\"";
  text += program_path;
  text += "\" ";
  text += AUTOSTART_SWITCH;
  if (clock_in) {
    text += ' ';
    text += CLOCK_IN_SWITCH;
  }
  return text;
}

// Splits the text on Unicode whitespace, code point by code point, and compares each whole token
// case-sensitively, so a token that merely contains the switch does not count.
bool has_clock_in_switch(std::string_view command_text) {
  std::size_t pos = 0;
  std::size_t token_start = std::string_view::npos;
  const auto token_is_switch = [&](std::size_t end) {
    return token_start != std::string_view::npos &&
           command_text.substr(token_start, end - token_start) == CLOCK_IN_SWITCH;
  };
  while (pos < command_text.size()) {
    const std::size_t here = pos;
    const char32_t c = next_code_point(command_text, pos);
    if (is_white_space(c)) {
      if (token_is_switch(here)) return true;
      token_start = std::string_view::npos;
    } else if (token_start == std::string_view::npos) {
      token_start = here;
    }
  }
  // The last token has no whitespace after it, so it is checked here.
  return token_is_switch(command_text.size());
}

AutostartSettings settings_from_command_text(const std::optional<std::string>& command_text) {
  // A missing entry means everything is off; an entry that exists means autostart is on.
  if (!command_text) return {};
  return {true, has_clock_in_switch(*command_text)};
}

std::string program_path_from_command_text(std::string_view command_text) {
  const std::string_view text = json::trim_unicode_space(command_text);
  if (!text.empty() && text.front() == '"') {
    const std::string_view rest = text.substr(1);
    // Without a closing quote, find returns npos, and the whole rest of the text becomes the path.
    return std::string(rest.substr(0, rest.find('"')));
  }
  // An unquoted path runs up to the first " --", or to the end of the text when there is none.
  return std::string(json::trim_unicode_space(text.substr(0, text.find(" --"))));
}

AutostartRead read_autostart_settings(platform::AutostartEntry& entry) {
  auto value = entry.read();
  if (!value) return std::unexpected(std::move(value.error()));
  return settings_from_command_text(*value);
}

AutostartRead read_autostart_settings() {
  return read_autostart_settings(platform::autostart_entry());
}

bool auto_clock_in_enabled(platform::AutostartEntry& entry) {
  auto settings = read_autostart_settings(entry);
  // A failed read is logged and treated as clock-in off, so triggers see no request.
  if (!settings) {
    log::warn(COMMANDS_TARGET, "autostart: odczyt nie powiódł się: {}", settings.error());
    return false;
  }
  return settings->clock_in;
}

bool auto_clock_in_enabled() { return auto_clock_in_enabled(platform::autostart_entry()); }

AppError autostart_failure(std::string_view op, std::string_view verb, std::string_view error) {
  log::warn(COMMANDS_TARGET, "autostart: {} nie powiódł się: {}", op, error);
  return AppError::internal(
      fmt::format("Nie udało się {} ustawienia uruchamiania z Windows.", verb));
}

void log_autostart_at_start(const AutostartRead& read) {
  if (read) {
    log::info(log::MAIN_TARGET, "autostart przy starcie: włączony={} clock-in={}", read->enabled,
              read->clock_in);
  } else {
    log::warn(log::MAIN_TARGET, "autostart: odczyt nie powiódł się: {}", read.error());
  }
}

Result<void> set_autostart_blocking(platform::AutostartEntry& entry,
                                    platform::TaskScheduler& scheduler,
                                    const std::optional<std::filesystem::path>& program_path,
                                    bool enabled, bool clock_in) {
  if (enabled) {
    // A missing program path fails before anything is written.
    if (!program_path)
      return std::unexpected(
          autostart_failure("zapis", "zmienić", "nie można ustalić ścieżki programu"));
    const std::string path = utf8_lossy(program_path->string());
    // If writing the entry fails, this returns before the unlock task is installed, so the task is
    // never set up without an entry.
    if (auto written = entry.write(run_command_text(path, clock_in)); !written)
      return std::unexpected(autostart_failure("zapis", "zmienić", written.error()));
    // The task follows the start entry; its failure is only logged.
    log_unlock_task_result(install_unlock_task(scheduler, path));
    return {};
  }
  // The entry is removed first; the task is removed only after that succeeds.
  if (auto removed = entry.remove(); !removed)
    return std::unexpected(autostart_failure("zapis", "zmienić", removed.error()));
  log_unlock_task_result(remove_unlock_task(scheduler));
  return {};
}

Result<AutostartSettings> autostart_settings_blocking(platform::AutostartEntry& entry) {
  auto settings = read_autostart_settings(entry);
  if (!settings) return std::unexpected(autostart_failure("odczyt", "odczytać", settings.error()));
  return *settings;
}

boost::asio::awaitable<Result<AutostartSettings>> set_autostart(rt::Runtime& runtime, bool enabled,
                                                                bool clock_in) {
  // Clock-in cannot stay on while autostart is off.
  clock_in = enabled && clock_in;
  log::info(COMMANDS_TARGET, "autostart: włączony={} clock-in={}", enabled, clock_in);
  auto body = [enabled, clock_in] {
    return set_autostart_blocking(platform::autostart_entry(), platform::task_scheduler(),
                                  platform::exe_path(), enabled, clock_in);
  };
  Result<void> done;
  try {
    done = co_await runtime.run_blocking(std::move(body));
  } catch (const std::exception& error) {
    done = std::unexpected(interrupted(error));
  }
  if (!done) co_return std::unexpected(std::move(done.error()));
  // The result is the requested pair, not a fresh read of the entry.
  co_return AutostartSettings{enabled, clock_in};
}

boost::asio::awaitable<Result<AutostartSettings>> autostart_settings(rt::Runtime& runtime) {
  auto body = [] { return autostart_settings_blocking(platform::autostart_entry()); };
  Result<AutostartSettings> settings;
  try {
    settings = co_await runtime.run_blocking(std::move(body));
  } catch (const std::exception& error) {
    settings = std::unexpected(interrupted(error));
  }
  co_return settings;
}

}  // namespace kronvik
