// The setup step: runs once on the main thread, after the shell has created the hidden main
// window and before it handles any event or page call. The order of the steps is fixed; the
// log of one start reads in this order.
#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/diagnostics.hpp"
#include "app/run_marker.hpp"
#include "core/ids.hpp"
#include "desktop/auto_clock_in.hpp"
#include "desktop/autostart.hpp"
#include "desktop/power.hpp"
#include "desktop/unlock_task.hpp"
#include "desktop/windows_session.hpp"
#include "platform/ports/panic.hpp"
#include "runtime/runtime.hpp"
#include "server/app_state.hpp"
#include "server/session.hpp"
#include "tray/tray.hpp"
#include "ui/webview_monitor.hpp"
#include "ui/window.hpp"

namespace kronvik {
namespace {

// How long the restore waits for the session key. Its lookup began before the window was
// built, so a working keyring has normally answered by now; one that has not must not
// hold the window back (the file is kept and opens at a later start).
constexpr std::chrono::milliseconds RESTORE_KEY_WAIT{100};

// Detached for the rest of the process; a thread that cannot be started is fatal.
void start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    platform::panic(fmt::format("nie można uruchomić wątku: {}", error.what()));
  }
}

}  // namespace

std::expected<void, std::string> setup_app(shell::Shell& shell, SetupInputs inputs,
                                           SetupServices& services) {
  // 1. From here on a panic goes through the log facility.
  log::set_logger_ready();
  // 2.-3. Start line and banner (the banner makes the run id).
  log::info(log::MAIN_TARGET, "{}", START_LINE);
  log_banner(inputs.level, inputs.config,
             services.webview_version ? services.webview_version(shell) : shell.webview_version());
  // 4. Run marker. A start waiting for the start lock may go on now: it finds the name held
  // and the marker naming a live process, so it leaves this run's files alone.
  if (inputs.marker_path) run_marker_step(*inputs.marker_path, run_id(), inputs.upgrade);
  services.start_lock.release();
  // 5. What the clean-up of the data folder did.
  report_upgrade_outcome(inputs.upgrade);
  // 6. Start with the desktop session, as set now.
  log_autostart_at_start(read_autostart_settings());
  // 7. Crash monitor of the webview, attached right here on the main thread.
  attach_process_failed_monitor(shell);
  // 8. session.bin lives in the shell's own data folder.
  auto data_dir = shell.local_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  const auto session_path = *data_dir / SESSION_FILE_NAME;
  // 9. The one SessionManager, with the session restored from the file (or empty).
  Session restored = restore_session(session_path, *services.protection, RESTORE_KEY_WAIT);
  auto manager =
      std::make_shared<SessionManager>(inputs.config, inputs.client, *services.runtime,
                                       *services.protection, session_path, std::move(restored));
  // 10.-12. The state's own copies, the command line, a fresh gate.
  OAuthConfig state_config = inputs.config;
  std::shared_ptr<http::Client> state_client = inputs.client;
  std::shared_ptr<SessionManager> api_sessions = manager;
  const std::vector<std::string> args = std::move(services.args);
  AutoClockInGate gate;
  // 13. Nothing else holds the session lock yet, so this wait is short.
  const SessionOwner restored_owner = services.runtime->block_until_done(session_owner(*manager));
  // 14. The start switches, on the gate that nobody shares yet.
  const StartSwitches switches = evaluate_start_switches(gate, restored_owner, args);
  // 15. Publish the state; from here on the gate is reached only through its mutex.
  shell.manage_state(std::make_shared<AppState>(std::move(state_config), std::move(state_client),
                                                std::move(api_sessions), std::move(gate)));
  // 16. Tray icon (a failure is logged; the program then runs without one).
  create_tray(shell);
  // 17. The window, unless the unlock task started us without a clock-in to do.
  if (auto reason = start_window_reason(switches)) show_main_window(shell, *reason);
  // 18. Power notifications.
  if (services.register_power) {
    services.register_power(shell);
  } else {
    register_power_notifications(shell);
  }
  // 19. The session-notification thread, then the unlock-task sync thread.
  start_detached(services.session_events_body ? std::move(services.session_events_body)
                                              : std::function<void()>(session_events_thread));
  start_detached(services.unlock_task_body ? std::move(services.unlock_task_body)
                                           : std::function<void()>([] { sync_unlock_task(); }));
  return {};
}

}  // namespace kronvik
