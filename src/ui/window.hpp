#pragma once
// The main window as the program uses it: bringing it up with a logged reason, closing
// it to the tray with a one-time hint, and desktop notifications that stay quiet while
// the employee is looking at the window.
#include <string_view>

#include "shell/shell.hpp"

namespace kronvik {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// Empty file in the shell's data folder; its existence means the hint was shown.
inline constexpr std::string_view TRAY_HINT_MARKER = "tray-hint-shown";
inline constexpr std::string_view TRAY_HINT_TITLE = "Kronvik działa dalej w zasobniku";
inline constexpr std::string_view TRAY_HINT_BODY =
    "Okno zostało schowane. Stan pracy widać na ikonie obok zegara – kliknij ją, aby wrócić do "
    "aplikacji. Aplikację zamkniesz poleceniem Zakończ w menu ikony.";

// Reasons of show_main_window (only logged).
namespace show_reason {
inline constexpr std::string_view APP_START = "start aplikacji";
inline constexpr std::string_view UNLOCK_START_WITH_CLOCK_IN = "start po odblokowaniu z clock-inem";
inline constexpr std::string_view AFTER_LOGIN = "po zalogowaniu";
inline constexpr std::string_view SECOND_START = "ponowne uruchomienie aplikacji";
inline constexpr std::string_view WAKE_AUTO_CLOCK_IN = "automatyczny clock-in po wybudzeniu";
inline constexpr std::string_view TRAY_MENU_OPEN = "menu „Otwórz Kronvik”";
inline constexpr std::string_view TRAY_ICON_CLICK = "kliknięcie ikony w zasobniku";
}  // namespace show_reason

// Shows, unminimizes and focuses the window "main" (all three even when it is already
// visible) and logs "okno pokazane: {reason}". Any thread; never fails.
void show_main_window(shell::Shell& shell, std::string_view reason);

// The close request of a window: vetoed and turned into hiding; the first time (per
// marker) the tray hint is shown and the marker written. Main thread.
void on_close_requested(shell::Shell& shell, shell::Window& window, shell::CloseRequest& request);

// A desktop toast, skipped while the main window is visible and focused. Never fails;
// a failure is logged.
void show_notification(shell::Shell& shell, std::string_view title, std::string_view body);

}  // namespace kronvik
