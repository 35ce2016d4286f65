// The dispatcher's name matching, the update_tray command on the headless shell's tray (with
// each tray step failing in turn), and calls made before the application state exists.
#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include "log/log_capture.hpp"
#include "tray/tray.hpp"
#include "shell/headless/headless_shell.hpp"

namespace kronvik {
namespace {

using shell::Json;
using shell::headless::HeadlessShell;

// Checks that match_command accepts each of the sixteen listed names, that command_name maps each
// match back to the same text, and that exactly 11 of them run as tasks, so moving a command
// between the task and non-task groups changes the count.
TEST(CommandMatching, TakesExactlyTheSixteenNamesByteForByte) {
  constexpr std::string_view names[] = {"clock_status",
                                        "clock_in",
                                        "clock_out",
                                        "break_start",
                                        "break_stop",
                                        "login",
                                        "logout",
                                        "session_info",
                                        "auto_clock_in",
                                        "set_autostart",
                                        "autostart_settings",
                                        "show_window",
                                        "update_tray",
                                        "notify",
                                        "cancel_login",
                                        "reopen_login_browser"};
  // Counts the matched commands for which runs_as_task is true; the total must be 11 once all
  // sixteen are checked.
  int tasks = 0;
  for (std::string_view name : names) {
    const auto command = match_command(name);
    ASSERT_TRUE(command) << name;
    EXPECT_EQ(command_name(*command), name);
    if (runs_as_task(*command)) ++tasks;
  }
  EXPECT_EQ(tasks, 11);

  using namespace std::string_view_literals;
  // Each near miss differs from a real name in one way: case, a blank before or after, a shorter
  // prefix, a trailing NUL or newline, an extra character, or a hyphen for an underscore. The sv
  // literals keep the embedded "\0" in the view's length, which a plain C string would end at.
  for (std::string_view near :
       {"Login"sv, "login "sv, " login"sv, "logi"sv, "login\0"sv, "logoutx"sv, "clock_statuS"sv,
        "clock"sv, ""sv, "reopen_login_browser_"sv, "autostart-settings"sv, "session-info"sv,
        "update_tray\n"sv}) {
    EXPECT_FALSE(match_command(near)) << near;
  }
}

// A 16x16 RGBA image whose 16*16*4 = 1024 bytes are all 0x40. It serves as the app icon and as the
// icon the tray is expected to keep when set_icon is not done.
shell::RgbaImage base_icon() {
  shell::RgbaImage image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x40)};
  return image;
}

// Each case names the tray step made to fail (or none), the status and tooltip sent, and whether
// the shell has an app icon. The calls list gives the expected tray calls in order: the failing
// step still appears as called, and no later step is made. Without an app icon, set_icon is not
// called at all.
TEST(UpdateTrayCommand, SetsTooltipMenuAndIconAndStopsAtTheFirstFailingStep) {
  const std::string tooltip = "Kronvik – w pracy od 08:00 (1 h 5 min)";
  struct Case {
    std::string failing;  // the tray operation that fails, or empty
    TrayStatus status;
    std::string tooltip;
    bool has_icon;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"", TrayStatus::clocked_in, tooltip, true, {"set_tooltip", "set_menu", "set_icon"}},
      // An empty tooltip is set too; clocked_out shows the plain icon.
      {"", TrayStatus::clocked_out, "", true, {"set_tooltip", "set_menu", "set_icon"}},
      {"", TrayStatus::on_break, tooltip, false, {"set_tooltip", "set_menu"}},
      {"set_tooltip", TrayStatus::clocked_in, tooltip, true, {"set_tooltip"}},
      {"set_menu", TrayStatus::clocked_in, tooltip, true, {"set_tooltip", "set_menu"}},
      {"set_icon", TrayStatus::logged_out, tooltip, true, {"set_tooltip", "set_menu", "set_icon"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing + " " + std::string(tray_status_name(c.status)));
    // A fresh shell per case, so no tray state or injected failure carries over. invoke_handler is
    // the hook through which call_and_wait reaches the commands.
    HeadlessShell shell;
    shell::Hooks hooks;
    hooks.invoke_handler = invoke_handler;
    shell.set_hooks(hooks);
    shell.set_app_icon(c.has_icon ? std::optional(base_icon()) : std::nullopt);
    shell.start();
    create_tray(shell);
    auto* tray = shell.tray();
    ASSERT_NE(tray, nullptr);
    if (!c.failing.empty()) tray->fail_operation(c.failing, "zasobnik niedostępny");
    // The capture starts only after setup, so only log records written while update_tray runs are
    // counted.
    log::Capture capture;

    // A failing tray step still gets a null answer rather than an error; the failure shows only as
    // the single Warn record checked below.
    const auto answer = shell.call_and_wait(
        "update_tray",
        {{"status", std::string(tray_status_name(c.status))}, {"tooltip", c.tooltip}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_EQ(tray->calls(), c.calls);

    // A step counts as done when it was called and was not the one made to fail. For example, with
    // "set_menu" failing, set_tooltip is done, but set_menu and set_icon are not.
    auto done = [&](const std::string& step) {
      return std::find(c.calls.begin(), c.calls.end(), step) != c.calls.end() && c.failing != step;
    };
    // A step that was not done leaves the tray as create_tray left it: tooltip "Kronvik", the menu
    // for TrayStatus::unknown, and the unchanged base icon.
    EXPECT_EQ(tray->tooltip(), done("set_tooltip") ? c.tooltip : std::string("Kronvik"));
    EXPECT_EQ(tray->menu(), build_tray_menu(done("set_menu") ? c.status : TrayStatus::unknown));
    if (c.has_icon) {
      EXPECT_EQ(tray->icon(),
                done("set_icon") ? tray_icon_for_status(base_icon(), c.status) : base_icon());
    } else {
      EXPECT_FALSE(tray->icon());
    }

    const auto records = capture.records();
    if (c.failing.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::Warn);
      EXPECT_EQ(records[0].target, "kronvik_windows::commands");
      EXPECT_EQ(records[0].message,
                "nie udało się zaktualizować ikony w zasobniku: zasobnik niedostępny");
    }
  }
}

// create_tray is never called here, so no tray exists; update_tray still answers null and writes
// no log record.
TEST(UpdateTrayCommand, WithoutATrayAnswersNullAndLogsNothing) {
  HeadlessShell shell;
  shell::Hooks hooks;
  hooks.invoke_handler = invoke_handler;
  shell.set_hooks(hooks);
  shell.start();
  log::Capture capture;
  const auto answer =
      shell.call_and_wait("update_tray", {{"status", "clocked_in"}, {"tooltip", "x"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Json(nullptr));
  EXPECT_TRUE(capture.records().empty());
}

// start() alone does not create the application state. Each of these nine commands must fail with
// state_not_ready_text(name) as its error value, while notify succeeds and records one
// notification.
TEST(CommandsWithoutState, CommandsThatNeedTheApplicationStateAreRejectedBeforeItExists) {
  HeadlessShell shell;
  shell::Hooks hooks;
  hooks.invoke_handler = invoke_handler;
  shell.set_hooks(hooks);
  shell.start();
  for (std::string name :
       {"clock_status", "login", "logout", "session_info", "auto_clock_in", "set_autostart",
        "autostart_settings", "cancel_login", "reopen_login_browser"}) {
    const auto answer = shell.call_and_wait(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().value, Json(state_not_ready_text(name)));
  }
  // The window and notification commands need none.
  EXPECT_TRUE(shell.call_and_wait("notify", {{"title", "t"}, {"body", "b"}}));
  EXPECT_EQ(shell.notifications().size(), 1u);
}

}  // namespace
}  // namespace kronvik
