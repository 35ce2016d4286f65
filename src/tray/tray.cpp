/*
 * Builds the tray menu and icon for each TrayStatus and turns tray events into program actions.
 * create_tray registers a tray whose handlers build a fresh TrayEventActions over the shell on
 * each event and pass it to on_tray_menu_event or on_tray_icon_event. apply_tray_update later
 * rewrites tooltip, menu and icon in that order, drawing the status dot over the application icon.
 * The handlers hold the shell by reference, so the shell has to outlive the tray.
 */
#include "tray/tray.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "log/logging.hpp"
#include "ui/window.hpp"

// This file is compiled with -ffp-contract=off: the dot's pixels follow single-precision
// arithmetic step by step, and a fused multiply-add would change some of them.

namespace kronvik {
namespace {

constexpr std::string_view TARGET = "kronvik_windows::tray";
constexpr std::string_view COMMANDS_TARGET = "kronvik_windows::commands";
// The page receives clock actions under this event name, with the action id as a JSON string
// payload.
constexpr std::string_view TRAY_ACTION_EVENT = "tray-action";

struct ClockAction {
  std::string_view id;
  std::string_view text;
};

// In menu order.
constexpr std::array<ClockAction, 4> CLOCK_ACTIONS = {{
    {"clock_in", "Clock-in"},
    {"break_start", "Przerwa"},
    {"break_stop", "Wznów pracę"},
    {"clock_out", "Clock-out"},
}};

// This list alone decides which clock actions appear; its order does not matter, because
// build_tray_menu walks CLOCK_ACTIONS. The statuses that fall through get no actions, so their
// menu is only open and quit.
std::vector<std::string_view> allowed_actions(TrayStatus status) {
  switch (status) {
    case TrayStatus::clocked_out:
      return {"clock_in"};
    case TrayStatus::clocked_in:
      return {"break_start", "clock_out"};
    case TrayStatus::on_break:
      return {"break_stop", "clock_out"};
    case TrayStatus::logged_out:
    case TrayStatus::unknown:
    case TrayStatus::clock_in_blocked:
      break;
  }
  return {};
}

shell::MenuItem entry(std::string_view id, std::string_view text) {
  return shell::MenuItem::item(std::string(id), std::string(text));
}

// Only the four ids of CLOCK_ACTIONS reach the page; open, quit and unknown ids never become a
// tray-action event.
bool is_clock_action(std::string_view id) {
  return std::any_of(CLOCK_ACTIONS.begin(), CLOCK_ACTIONS.end(),
                     [&](const ClockAction& action) { return action.id == id; });
}

// Example: old 0, paint 255, coverage 0.5 gives 127.5, which the cast truncates to 127. The clamp
// keeps the value inside the byte range before conversion.
std::uint8_t blend(std::uint8_t old, float paint, float coverage) {
  float value = static_cast<float>(old) * (1.0f - coverage) + paint * coverage;
  value = std::clamp(value, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(value);
}

}  // namespace

// For clocked_in: open, separator, Przerwa, Clock-out, separator, quit. For unknown the first
// separator is skipped, leaving open and quit split by one separator.
shell::Menu build_tray_menu(TrayStatus status) {
  std::vector<shell::MenuItem> menu;
  menu.push_back(entry("open", "Otwórz Kronvik"));
  auto allowed = allowed_actions(status);
  if (!allowed.empty()) {
    menu.push_back(shell::MenuItem::separator());
    for (const auto& action : CLOCK_ACTIONS) {
      if (std::find(allowed.begin(), allowed.end(), action.id) != allowed.end()) {
        menu.push_back(entry(action.id, action.text));
      }
    }
  }
  menu.push_back(shell::MenuItem::separator());
  menu.push_back(entry("quit", "Zakończ"));
  return shell::Menu{std::move(menu)};
}

std::optional<Rgb> status_dot_colour(TrayStatus status) {
  switch (status) {
    case TrayStatus::logged_out:
      return Rgb{148, 163, 184};  // #94a3b8
    case TrayStatus::clocked_in:
      return Rgb{46, 125, 50};  // #2e7d32
    case TrayStatus::on_break:
      return Rgb{180, 83, 9};  // #b45309
    case TrayStatus::unknown:
    case TrayStatus::clocked_out:
    case TrayStatus::clock_in_blocked:
      break;
  }
  return std::nullopt;
}

shell::RgbaImage draw_status_dot(const shell::RgbaImage& image, Rgb colour) {
  shell::RgbaImage out = image;
  const std::uint64_t count = std::uint64_t{image.width} * image.height;
  // A buffer that does not hold exactly width*height*4 bytes would let the pixel pointer below run
  // off, so such an image comes back unchanged; the 64-bit count keeps width*height from
  // overflowing.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != count * 4) return out;

  const float w = static_cast<float>(image.width);
  const float h = static_cast<float>(image.height);
  const float s = std::min(w, h);
  // For 32x32: s=32, r=9.6, ring=2 (never under 1 pixel), inner=7.6, centre (21.9, 21.9), so the
  // circle reaches 31.5, the outer edge of the last column and row.
  const float r = 0.3f * s;
  const float ring = std::max(0.0625f * s, 1.0f);
  const float inner = r - ring;
  const float cx = w - r - 0.5f;
  const float cy = h - r - 0.5f;

  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const float dx = static_cast<float>(x) - cx;
      const float dy = static_cast<float>(y) - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      // Coverage ramps over one pixel around the radius: pixel (31,21) of the 32x32 case has
      // d≈9.14 and m≈0.96; pixels beyond r+0.5 get 0 and are skipped.
      const float m = std::min(1.0f, std::max(0.0f, r - d + 0.5f));
      if (m == 0.0f) continue;
      // Only the outer edge is smoothed; colour and ring meet hard.
      const bool in_colour = d < inner;
      const float paint_r = in_colour ? colour.red : 255.0f;
      const float paint_g = in_colour ? colour.green : 255.0f;
      const float paint_b = in_colour ? colour.blue : 255.0f;
      std::uint8_t* px = out.pixels.data() + (std::size_t{y} * image.width + x) * 4;
      px[0] = blend(px[0], paint_r, m);
      px[1] = blend(px[1], paint_g, m);
      px[2] = blend(px[2], paint_b, m);
      // Alpha blends toward opaque, so the dot shows over transparent parts of the icon too.
      px[3] = blend(px[3], 255.0f, m);
    }
  }
  return out;
}

shell::RgbaImage tray_icon_for_status(const shell::RgbaImage& base, TrayStatus status) {
  auto colour = status_dot_colour(status);
  return colour ? draw_status_dot(base, *colour) : base;
}

// Ids outside open, quit and the clock actions are ignored without a log; a failed emit is only
// logged.
void on_tray_menu_event(std::string_view item_id, const TrayEventActions& actions) {
  if (item_id == "open") {
    actions.show_main_window(show_reason::TRAY_MENU_OPEN);
  } else if (item_id == "quit") {
    log::info(TARGET, "zakończenie z menu w zasobniku");
    actions.exit_app(0);
  } else if (is_clock_action(item_id)) {
    log::info(TARGET, "menu w zasobniku: {}", item_id);
    if (auto sent = actions.emit_tray_action(item_id); !sent) {
      log::warn(TARGET, "nie udało się przekazać akcji z menu do okna: {}", sent.error());
    }
  }
}

// Presses, double clicks, hover, moves and other buttons do nothing, so one left click shows the
// window once.
void on_tray_icon_event(const shell::TrayIconEvent& event, const TrayEventActions& actions) {
  using Event = shell::TrayIconEvent;
  if (event.kind == Event::Kind::Click && event.button == Event::Button::Left &&
      event.state == Event::State::Up) {
    actions.show_main_window(show_reason::TRAY_ICON_CLICK);
  }
}

TrayEventActions tray_event_actions(shell::Shell& shell) {
  return {
      [&shell](std::string_view reason) { show_main_window(shell, reason); },
      [&shell](int exit_code) { shell.exit(exit_code); },
      [&shell](std::string_view action_id) {
        return shell.emit_event(TRAY_ACTION_EVENT, shell::Json(std::string(action_id)));
      },
  };
}

void create_tray(shell::Shell& shell) {
  shell::TrayOptions options;
  options.id = std::string(TRAY_ID);
  options.tooltip = std::string(INITIAL_TRAY_TOOLTIP);
  options.menu = build_tray_menu(TrayStatus::unknown);
  options.icon = shell.app_icon_image();
  // Left off, matching on_tray_icon_event, which treats a left click as showing the window.
  options.menu_on_left_click = false;
  options.on_menu_event = [&shell](const std::string& item_id) {
    on_tray_menu_event(item_id, tray_event_actions(shell));
  };
  options.on_icon_event = [&shell](const shell::TrayIconEvent& event) {
    on_tray_icon_event(event, tray_event_actions(shell));
  };
  if (auto created = shell.create_tray(std::move(options)); !created) {
    log::warn(log::MAIN_TARGET, "nie udało się utworzyć ikony w zasobniku: {}", created.error());
  }
}

// Each step runs only after the previous one succeeded, and result keeps the first error: a failed
// set_menu leaves the new tooltip with the old menu and icon.
void apply_tray_update(shell::Shell& shell, TrayStatus status, std::string_view tooltip) {
  shell::Tray* tray = shell.find_tray(TRAY_ID);
  if (!tray) return;
  auto result = tray->set_tooltip(tooltip);
  if (result) result = tray->set_menu(build_tray_menu(status));
  if (result) {
    // Without an application icon the tray never had one, and keeps none.
    if (auto base = shell.app_icon_image())
      result = tray->set_icon(tray_icon_for_status(*base, status));
  }
  if (!result) {
    log::warn(COMMANDS_TARGET, "nie udało się zaktualizować ikony w zasobniku: {}", result.error());
  }
}

}  // namespace kronvik
