// The tray on the in-memory shell: creation at setup, the update_tray effect and the
// events coming back from the tray.
#include <gtest/gtest.h>

#include "log/log_capture.hpp"
#include "tray/tray.hpp"
#include "shell/headless/headless_shell.hpp"

namespace kronvik {
namespace {

using shell::headless::HeadlessShell;

// Builds a 16x16 RGBA image of 1024 bytes; the loop steps 4 bytes per pixel and sets byte 2 to 200
// and byte 3 to 255. Tests compare tray icons with a fresh call, so every call must give equal
// bytes.
shell::RgbaImage app_icon() {
  shell::RgbaImage icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
  for (std::size_t i = 0; i < icon.pixels.size(); i += 4) {
    icon.pixels[i + 2] = 200;  // blue, opaque
    icon.pixels[i + 3] = 255;
  }
  return icon;
}

class TrayOnShell : public testing::Test {
 protected:
  // Every fixture test starts from a started shell that has the icon; a test that needs no icon
  // clears it before calling create_tray.
  void SetUp() override {
    shell_.set_app_icon(app_icon());
    shell_.start();
  }
  // Looks the tray up by the id "main", so each test calls create_tray before its first use.
  shell::headless::HeadlessTray& tray() {
    auto* tray = shell_.tray("main");
    EXPECT_TRUE(tray);
    return *tray;
  }
  HeadlessShell shell_;
};

TEST_F(TrayOnShell, CreatedWithThePlainIconTheUnknownMenuAndRightClickMenu) {
  create_tray(shell_);
  EXPECT_EQ(tray().tooltip(), "Kronvik");
  EXPECT_EQ(tray().menu(), build_tray_menu(TrayStatus::unknown));
  EXPECT_EQ(tray().icon(), app_icon());
  EXPECT_FALSE(tray().menu_on_left_click());
}

TEST_F(TrayOnShell, WithoutAnApplicationIconTheTrayNeverGetsOne) {
  shell_.set_app_icon(std::nullopt);
  create_tray(shell_);
  EXPECT_EQ(tray().icon(), std::nullopt);
  log::Capture capture;
  // clocked_in would normally draw a status dot, but with no application icon there is nothing to
  // draw on. The update logs nothing either.
  apply_tray_update(shell_, TrayStatus::clocked_in, "Kronvik – w pracy od 08:00 (5 min)");
  EXPECT_EQ(tray().tooltip(), "Kronvik – w pracy od 08:00 (5 min)");
  EXPECT_EQ(tray().menu(), build_tray_menu(TrayStatus::clocked_in));
  EXPECT_EQ(tray().icon(), std::nullopt);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(TrayOnShell, FailedCreationIsLoggedAndUpdatesThenDoNothing) {
  shell_.fail_tray_creation("brak obszaru powiadomień");
  log::Capture capture;
  create_tray(shell_);
  apply_tray_update(shell_, TrayStatus::clocked_in, "Kronvik – poza pracą");
  auto records = capture.records();
  // Exactly one record: after a failed creation, apply_tray_update changes nothing and logs
  // nothing. The creation warning uses the target "kronvik_windows", not the "::commands" target
  // that update failures use.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "kronvik_windows");
  EXPECT_EQ(records[0].message,
            "nie udało się utworzyć ikony w zasobniku: brak obszaru powiadomień");
}

TEST_F(TrayOnShell, UpdateSetsTooltipMenuAndIconForEachStatus) {
  create_tray(shell_);
  // Tooltips are passed through unchanged, including the empty string for clocked_out.
  const std::pair<TrayStatus, const char*> cases[] = {
      {TrayStatus::clocked_in, "Kronvik – w pracy od 08:00 (1 h 45 min)"},
      {TrayStatus::on_break, "Kronvik – przerwa od 12:00 (praca: 4 h 0 min)"},
      {TrayStatus::logged_out, "Kronvik – niezalogowany"},
      {TrayStatus::clocked_out, ""},
      {TrayStatus::clock_in_blocked, "Kronvik – poza pracą"},
      {TrayStatus::unknown, "Kronvik"},
  };
  for (const auto& [status, tooltip] : cases) {
    SCOPED_TRACE(tray_status_name(status));
    apply_tray_update(shell_, status, tooltip);
    EXPECT_EQ(tray().tooltip(), tooltip);
    EXPECT_EQ(tray().menu(), build_tray_menu(status));
    // Statuses with no dot colour keep the plain application icon; the others expect
    // draw_status_dot applied to it.
    auto colour = status_dot_colour(status);
    EXPECT_EQ(tray().icon(), colour ? draw_status_dot(app_icon(), *colour) : app_icon());
  }
}

TEST_F(TrayOnShell, TheFirstFailingStepEndsTheUpdate) {
  struct Case {
    const char* failing;
    bool tooltip_set, menu_set;
  };
  // The steps run in the order tooltip, menu, icon. A failing step leaves the earlier steps
  // applied and skips the later ones: failing set_menu keeps the new tooltip but the old menu.
  const Case cases[] = {
      {"set_tooltip", false, false}, {"set_menu", true, false}, {"set_icon", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A fresh shell for each case, so every case starts from a just-created tray with tooltip
    // "Kronvik" and the unknown menu.
    HeadlessShell shell;
    shell.set_app_icon(app_icon());
    create_tray(shell);
    auto& tray = *shell.tray("main");
    tray.fail_operation(c.failing, "zasobnik nie odpowiada");
    log::Capture capture;
    apply_tray_update(shell, TrayStatus::on_break, "Kronvik – przerwa od 12:00 (praca: 1 min)");
    // A tooltip counts as set when it is no longer the creation value "Kronvik".
    EXPECT_EQ(tray.tooltip() != "Kronvik", c.tooltip_set);
    EXPECT_EQ(tray.menu() == build_tray_menu(TrayStatus::on_break), c.menu_set);
    // on_break would draw a dot, yet the icon stays plain in every case, including the one where
    // only set_icon fails.
    EXPECT_EQ(tray.icon(), app_icon()) << "the icon keeps what it had";
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "kronvik_windows::commands");
    EXPECT_EQ(records[0].message,
              "nie udało się zaktualizować ikony w zasobniku: zasobnik nie odpowiada");
  }
}

TEST_F(TrayOnShell, EventsFromTheTrayReachWindowPageAndExit) {
  create_tray(shell_);
  tray().pick_menu_item("break_start");
  // A menu pick other than open or quit reaches the page as one "tray-action" event whose payload
  // is the id as a JSON string.
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].name, "tray-action");
  EXPECT_EQ(shell_.events()[0].payload, shell::Json("break_start"));

  tray().left_click();
  EXPECT_EQ(shell_.main_window().calls(),
            (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  // Clearing the recorded calls lets the "open" check see only its own show, unminimize and
  // set_focus.
  shell_.main_window().clear_calls();
  tray().pick_menu_item("open");
  EXPECT_EQ(shell_.main_window().calls(),
            (std::vector<std::string>{"show", "unminimize", "set_focus"}));

  // No exit code is set until quit is picked, which then sets it to 0.
  EXPECT_EQ(shell_.exit_code(), std::nullopt);
  tray().pick_menu_item("quit");
  EXPECT_EQ(shell_.exit_code(), 0);
}

TEST_F(TrayOnShell, AFailedHandOverToThePageIsOnlyLogged) {
  create_tray(shell_);
  shell_.fail_events("strona nie słucha");
  log::Capture capture;
  tray().pick_menu_item("clock_in");
  // The test checks only that this line is logged, not how many records there are or their level.
  EXPECT_TRUE(capture.contains("nie udało się przekazać akcji z menu do okna: strona nie słucha"));
}

}  // namespace
}  // namespace kronvik
