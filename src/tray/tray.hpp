#pragma once
// The tray icon's portable side: the menu for each status, the status dot drawn over the
// application icon, and what a menu or icon event does.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/tray_status.hpp"
#include "shell/shell.hpp"

namespace kronvik {

inline constexpr std::string_view TRAY_ID = "main";
// Tooltip of the icon until the page's first update.
inline constexpr std::string_view INITIAL_TRAY_TOOLTIP = "Kronvik";

// "Otwórz Kronvik", then the clock actions the status allows between separators, then
// "Zakończ". The menu is rebuilt whole on every update.
shell::Menu build_tray_menu(TrayStatus status);

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The dot's colour for the status; none means the plain icon.
std::optional<Rgb> status_dot_colour(TrayStatus status);

// A copy of `image` with a dot of `colour` in a white ring, anti-aliased on its outer
// edge, touching the right and bottom edges. An image whose pixel buffer does not match
// its size is returned unchanged.
shell::RgbaImage draw_status_dot(const shell::RgbaImage& image, Rgb colour);

// The tray image for the status: the base image with the status's dot, or a plain copy.
shell::RgbaImage tray_icon_for_status(const shell::RgbaImage& base, TrayStatus status);

// What the program does when a tray event arrives; the shell supplies the means.
struct TrayEventActions {
  std::function<void(std::string_view reason)> show_main_window;
  // Ends the application with the exit code.
  std::function<void(int exit_code)> exit_app;
  // Sends "tray-action" with the action's id to the page.
  std::function<std::expected<void, std::string>(std::string_view action_id)> emit_tray_action;
};

// A menu entry was picked.
void on_tray_menu_event(std::string_view item_id, const TrayEventActions& actions);

// An icon event: only the release of a left click counts.
void on_tray_icon_event(const shell::TrayIconEvent& event, const TrayEventActions& actions);

// The actions on the shell: show_main_window, the shell's exit, and "tray-action" sent to
// every listener of the page with the action's id as a JSON string.
TrayEventActions tray_event_actions(shell::Shell& shell);

// The setup step's tray: id "main", tooltip "Kronvik", the menu of `unknown`, the
// application icon without a dot (when there is one), and the two handlers. When the tray
// cannot be made the program goes on without one; that is logged (module main).
void create_tray(shell::Shell& shell);

// The effect of the update_tray command: tooltip, menu, then the icon with the status's
// dot. No tray: nothing. The first step that fails ends the update with a Warn (module
// commands); the steps before it stay done.
void apply_tray_update(shell::Shell& shell, TrayStatus status, std::string_view tooltip);

}  // namespace kronvik
