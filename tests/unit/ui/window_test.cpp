// The main window through the shell port: showing with a reason, close to the tray
// with its one-time hint, and notifications that stay quiet while the window is in use.
#include "ui/window.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log/log_capture.hpp"
#include "shell/headless/headless_shell.hpp"

namespace kronvik {
namespace {

using shell::headless::HeadlessShell;
using shell::headless::Notification;
using Calls = std::vector<std::string>;

// The line is "okno pokazane: <reason>", with "(było już widoczne)" added only when the window
// answered visible. show, unminimize and set_focus run in that order in every case.
TEST(ShowMainWindow, LogsReasonAndAlwaysShowsUnminimizesFocuses) {
  struct Case {
    bool visible;
    bool query_fails;
    std::string expected_line;
  };
  const Case cases[] = {
      {false, false, "okno pokazane: po zalogowaniu"},
      {true, false, "okno pokazane: po zalogowaniu (było już widoczne)"},
      {true, true, "okno pokazane: po zalogowaniu"},  // a failed query counts as hidden
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_line);
    log::Capture capture;
    HeadlessShell shell;
    auto& window = shell.main_window();
    // The window starts minimized in every case, yet unminimize is called whatever the state.
    window.set_state(c.visible, c.visible, /*minimized=*/true);
    if (c.query_fails) window.fail_queries("no answer");
    show_main_window(shell, show_reason::AFTER_LOGIN);
    EXPECT_EQ(capture.messages(), Calls{c.expected_line});
    // The line is logged under the tray target.
    EXPECT_EQ(capture.records().at(0).target, "kronvik_windows::tray");
    EXPECT_EQ(window.calls(), (Calls{"show", "unminimize", "set_focus"}));
  }
}

TEST(ShowMainWindow, FailuresIgnoredAndNoWindowIsSilent) {
  log::Capture capture;
  HeadlessShell shell;
  // Failed operations still show up in the calls; their errors are neither logged nor passed on.
  shell.main_window().fail_operations("gone");
  show_main_window(shell, "błąd akcji clock_in z menu w zasobniku");
  EXPECT_EQ(shell.main_window().calls(), (Calls{"show", "unminimize", "set_focus"}));
  EXPECT_EQ(capture.messages(), Calls{"okno pokazane: błąd akcji clock_in z menu w zasobniku"});

  capture.clear();
  shell.main_window().clear_calls();
  // With no main window, show_main_window neither logs nor calls anything.
  shell.remove_main_window();
  show_main_window(shell, show_reason::APP_START);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(shell.main_window().calls().empty());
}

class CloseToTray : public ::testing::Test {
 protected:
  // The close hook is the function under test. The window starts visible and focused, so the hide
  // can be observed.
  void SetUp() override {
    shell::Hooks hooks;
    hooks.on_close_requested = on_close_requested;
    shell.set_hooks(hooks);
    shell.main_window().set_state(true, true);
  }
  // The marker lives in the local data folder; only tests that keep that folder set call this.
  std::filesystem::path marker() { return *shell.local_data_dir() / TRAY_HINT_MARKER; }
  log::Capture capture;
  HeadlessShell shell;
};

TEST_F(CloseToTray, FirstCloseHintsAndWritesMarkerLaterClosesOnlyHide) {
  // request_close returns true in every test of this fixture, whether it hides, writes the marker
  // or fails to.
  EXPECT_TRUE(shell.request_close());
  EXPECT_FALSE(shell.main_window().visible());
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_EQ(
      shell.notifications(),
      (std::vector<Notification>{{std::string(TRAY_HINT_TITLE), std::string(TRAY_HINT_BODY)}}));
  EXPECT_EQ(capture.messages(), (Calls{"okno schowane do zasobnika",
                                       "powiadomienie: Kronvik działa dalej w zasobniku"}));

  capture.clear();
  // The first close hid the window, so it is shown again before the second close.
  shell.main_window().set_state(true, true);
  // The marker now exists, so this close only hides: there is no second notification and only the
  // hide line is logged.
  EXPECT_TRUE(shell.request_close());
  EXPECT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(capture.messages(), Calls{"okno schowane do zasobnika"});
}

TEST_F(CloseToTray, MarkerThatCannotBeWrittenBringsTheHintBack) {
  // A file where the data folder should be: the folder cannot be created.
  auto blocker = std::filesystem::temp_directory_path() / "kronvik-close-test-blocker";
  { std::ofstream(blocker) << "x"; }
  // The data folder would sit under a regular file, so it cannot be created. Each close fails to
  // write the marker and shows the hint again: two closes give two notifications.
  shell.set_local_data_dir(blocker / "data");
  EXPECT_TRUE(shell.request_close());
  EXPECT_TRUE(shell.request_close());
  EXPECT_EQ(shell.notifications().size(), 2u);
  EXPECT_TRUE(capture.contains("nie udało się zapisać znacznika podpowiedzi o zasobniku: "));
  std::filesystem::remove(blocker);
}

TEST_F(CloseToTray, WithoutDataFolderOnlyHides) {
  // With no data folder there is no marker to read or write, so no hint is shown; only the hide
  // line is logged.
  shell.set_local_data_dir(std::nullopt);
  // The failed hide is neither logged nor able to change what request_close returns.
  shell.main_window().fail_operations("hide failed");  // ignored as well
  EXPECT_TRUE(shell.request_close());
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_EQ(capture.messages(), Calls{"okno schowane do zasobnika"});
}

TEST(ShowNotification, SkippedOnlyWhileVisibleAndFocused) {
  struct Case {
    bool has_window, visible, focused, queries_fail;
    bool shown;
  };
  // The notification is skipped only when the window exists, its queries succeed, and it is both
  // visible and focused. A failed query or a missing window counts as not in use.
  const Case cases[] = {
      {true, true, true, false, false},  {true, true, false, false, true},
      {true, false, false, false, true}, {true, true, true, true, true},
      {false, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.has_window << c.visible << c.focused << c.queries_fail);
    log::Capture capture;
    HeadlessShell shell;
    shell.main_window().set_state(c.visible, c.focused);
    if (c.queries_fail) shell.main_window().fail_queries("x");
    if (!c.has_window) shell.remove_main_window();
    show_notification(shell, "Rozpoczęto pracę", "Automatyczny clock-in o 08:00.");
    EXPECT_EQ(shell.notifications().size(), c.shown ? 1u : 0u);
    // Each shown notification logs "powiadomienie: <title>" before it is sent.
    EXPECT_EQ(capture.messages(), c.shown ? Calls{"powiadomienie: Rozpoczęto pracę"} : Calls{});
  }
}

TEST(ShowNotification, FailureIsLoggedNotRaised) {
  log::Capture capture;
  HeadlessShell shell;
  // The failure is logged after the title line, and show_notification returns without raising it.
  shell.fail_notifications("no notification server");
  show_notification(shell, "t", "b");
  EXPECT_EQ(
      capture.messages(),
      (Calls{"powiadomienie: t", "nie udało się pokazać powiadomienia: no notification server"}));
}

}  // namespace
}  // namespace kronvik
