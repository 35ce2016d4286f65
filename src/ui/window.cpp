/*
 * Handles the main window's tray behaviour: a close request hides the window, show brings it back,
 * and desktop toasts are held back while the window has the user's attention. On the first hide,
 * on_close_requested sends a hint through show_notification and records it with an empty marker
 * file in the shell's local data folder. That marker is the only state kept between runs. Any
 * shell query that fails is read as "no" through answered_yes.
 */
#include "ui/window.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "log/logging.hpp"

namespace kronvik {
namespace {

constexpr std::string_view TARGET = "kronvik_windows::tray";

// A query that fails counts as a negative answer.
bool answered_yes(const shell::OpResult<bool>& answer) { return answer.value_or(false); }

std::expected<void, std::string> write_hint_marker(const std::filesystem::path& dir) {
  std::error_code ec;
  // Creating the folder first lets the marker be written on a first run, when the data folder may
  // not exist yet. create_directories succeeds when the folder already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto path = dir / TRAY_HINT_MARKER;
  // Opened with trunc and never written, so the file stays empty; later code only checks that it
  // exists.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

}  // namespace

void show_main_window(shell::Shell& shell, std::string_view reason) {
  shell::Window* window = shell.find_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  // Visibility only decides the log suffix; show, unminimize and focus run in every case.
  bool was_visible = answered_yes(window->is_visible());
  log::info(TARGET, "okno pokazane: {}{}", reason, was_visible ? " (było już widoczne)" : "");
  // Results ignored: there is nothing better to do than to try all three.
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_close_requested(shell::Shell& shell, shell::Window& window, shell::CloseRequest& request) {
  // The close is vetoed before the window is hidden, so the window is not destroyed and the
  // program keeps running in the tray.
  request.prevent_close();
  (void)window.hide();
  log::info(TARGET, "okno schowane do zasobnika");

  auto dir = shell.local_data_dir();
  // Without a data folder no hint is shown and no marker is written.
  if (!dir) return;
  std::error_code ec;
  // The error_code keeps status from throwing. An error status makes exists return false, so the
  // hint is shown again.
  if (std::filesystem::exists(std::filesystem::status(*dir / TRAY_HINT_MARKER, ec))) return;
  // The hint is shown before the marker is written, so if the write fails the hint will be shown
  // again on the next close.
  show_notification(shell, TRAY_HINT_TITLE, TRAY_HINT_BODY);
  if (auto written = write_hint_marker(*dir); !written) {
    log::warn(TARGET, "nie udało się zapisać znacznika podpowiedzi o zasobniku: {}",
              written.error());
  }
}

void show_notification(shell::Shell& shell, std::string_view title, std::string_view body) {
  if (shell::Window* window = shell.find_window(MAIN_WINDOW_LABEL)) {
    // The toast is skipped only when the window is both visible and focused. Without a main window
    // the toast is always attempted.
    if (answered_yes(window->is_visible()) && answered_yes(window->is_focused())) return;
  }
  log::info(TARGET, "powiadomienie: {}", title);
  if (auto shown = shell.show_desktop_notification(title, body); !shown) {
    log::warn(TARGET, "nie udało się pokazać powiadomienia: {}", shown.error());
  }
}

}  // namespace kronvik
