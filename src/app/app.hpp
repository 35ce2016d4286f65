#pragma once
// The program's start: app_main runs the steps before the window shell exists (panic hook,
// data-folder clean-up, configuration, HTTPS client, log level, run-marker path), assembles
// the shell's hooks and context, and hands the main thread to the shell. setup_app is the
// one-time setup step that the shell runs once the hidden main window exists.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "core/config.hpp"
#include "log/logging.hpp"
#include "app/upgrade.hpp"
#include "platform/ports/data_protection.hpp"
#include "platform/ports/file_lock.hpp"
#include "shell/shell.hpp"

namespace kronvik::rt {
class Runtime;
}

namespace kronvik {

inline constexpr std::string_view APP_CAPTION = "Kronvik";
inline constexpr std::string_view CONFIG_ERROR_PREFIX = "Błąd konfiguracji: ";
inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;
inline constexpr std::string_view CONTEXT_THREAD_NAME = "kronvik-context";
inline constexpr int CONTEXT_PANIC_EXIT_CODE = 101;
inline constexpr std::string_view CONTEXT_PANIC_TEXT =
    "the generated application context panicked while it was being created";

// What start-up hands to the setup step, moved in whole.
struct SetupInputs {
  log::Level level = log::Level::Info;
  OAuthConfig config;
  std::optional<std::filesystem::path> marker_path;
  std::optional<UpgradeOutcome> upgrade;
  std::shared_ptr<http::Client> client;
};

// What the setup step uses from outside the shell; owned by start-up, alive until the
// process ends.
struct SetupServices {
  rt::Runtime* runtime = nullptr;
  platform::DataProtection* protection = nullptr;
  // The process's arguments, the program path first.
  std::vector<std::string> args;
  // Taken before the clean-up of the data folder (lock_start); released once the run marker
  // is written. A start that hands over instead ends with it held.
  platform::FileLock start_lock;
  // The webview engine's version for the banner; the shell's own when empty.
  std::function<std::string(shell::Shell&)> webview_version;
  // Background pieces of the start (power notifications, the session-notification thread,
  // the unlock-task sync thread); the real ones when empty. Tests replace them.
  std::function<void(shell::Shell&)> register_power;
  std::function<void()> session_events_body;
  std::function<void()> unlock_task_body;
};

// The setup step. The only error is a shell without a local data folder; the caller treats
// it as fatal. Main thread, once.
std::expected<void, std::string> setup_app(shell::Shell& shell, SetupInputs inputs,
                                           SetupServices& services);

// "{data folder}/logs/running.marker"; none without a data folder.
std::optional<std::filesystem::path> run_marker_path();

// The shell's hooks: setup (fatal on error), the command handler, the close-to-tray
// handler, the second start and the run event (with its own copy of the marker path).
shell::Hooks make_hooks(SetupInputs inputs, std::shared_ptr<SetupServices> services);

// Builds the application context on a thread of its own with an 8 MiB stack and waits for
// it. A panic there is recorded with that thread's name, then one line goes to standard
// error and the process ends at once with CONTEXT_PANIC_EXIT_CODE. A thread that cannot be
// started is fatal.
shell::AppConfig build_context_on_thread(const std::function<shell::AppConfig()>& build);

// The platform pieces that the program entry supplies.
using RunShell = std::function<std::expected<int, std::string>(
    int argc, char** argv, shell::AppConfig config, shell::Hooks hooks)>;
struct ProgramPlatform {
  RunShell run_shell;
  std::function<std::unique_ptr<platform::DataProtection>()> make_data_protection;
  std::function<shell::AppConfig()> build_context;  // the generated manifest when empty
};

// The program. Returns only after a configuration error (with 0); otherwise the process
// ends when the shell's run ends (with its exit code) or through a fatal failure (101).
int app_main(int argc, char** argv, const ProgramPlatform& platform);

}  // namespace kronvik
