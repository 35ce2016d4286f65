// The crash monitor: its log line, which failures reload the page, and the budget.
#include "ui/webview_monitor.hpp"

#include <gtest/gtest.h>

#include "log/log_capture.hpp"
#include "shell/headless/headless_shell.hpp"

namespace kronvik {
namespace {

using shell::ProcessFailure;
using shell::headless::HeadlessShell;
using Calls = std::vector<std::string>;

// describe_process_failure writes kind, reason, exit_code, proces and moduł in that order and
// leaves out any part that is absent or empty. A number with no name prints as unknown(n). The
// exit code is also shown as 8 hex digits, so -1 becomes 0xFFFFFFFF. The module keeps only the
// file name after the last "/" or "\", and a path ending in a separator gives nothing.
TEST(DescribeProcessFailure, PartsInOrderOnlyWhenKnown) {
  struct Case {
    ProcessFailure failure;
    std::string line;
  };
  const Case cases[] = {
      {{1, 3, -1, "renderer", "/usr/lib/x/libwebkit.so"},
       "kind=render_process_exited reason=crashed exit_code=-1 (0xFFFFFFFF) proces=renderer "
       "moduł=libwebkit.so"},
      {{1, 3, 255, std::nullopt, R"(C:\Windows\System32\ntdll.dll)"},
       "kind=render_process_exited reason=crashed exit_code=255 (0x000000FF) moduł=ntdll.dll"},
      {{6, std::nullopt, std::nullopt, "", ""}, "kind=gpu_process_exited"},
      {{-1, 7, std::nullopt, std::nullopt, "/dir/"}, "kind=unknown(-1) reason=unknown(7)"},
      {{10, -2, 0, std::nullopt, std::nullopt},
       "kind=unknown(10) reason=unknown(-2) exit_code=0 (0x00000000)"},
      {{2, 1, std::nullopt, std::nullopt, std::nullopt},
       "kind=render_process_unresponsive reason=unresponsive"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_process_failure(c.failure), c.line);
  // The name tables can be queried directly: index 9 of the kinds and index 6 of the reasons.
  EXPECT_EQ(process_failure_name(PROCESS_FAILED_KINDS, 9), "unknown_process_exited");
  EXPECT_EQ(process_failure_name(PROCESS_FAILED_REASONS, 6), "profile_deleted");
}

class Monitor : public ::testing::Test {
 protected:
  // Attaching logs one line, which the first test checks and then clears before it counts the
  // rest.
  void SetUp() override { attach_process_failed_monitor(shell); }
  log::Capture capture;
  HeadlessShell shell;
  // Kind 1 with reason 3 prints as render_process_exited, crashed, a failure that reloads the
  // page.
  const ProcessFailure crash{1, 3, std::nullopt, std::nullopt, std::nullopt};
};

TEST_F(Monitor, ThreeReloadsThenTheLimitLine) {
  EXPECT_EQ(capture.messages(), Calls{"WebView2: monitor awarii procesów podpięty"});
  capture.clear();
  // Kind 2, an unresponsive renderer, also reloads and spends the same budget.
  ProcessFailure hang{2, 1, std::nullopt, std::nullopt, std::nullopt};
  // Four failures against a budget of three. The first three each log their failure line and then
  // a reload line. The fourth logs its failure and then the limit line instead of reloading.
  for (const auto& failure : {crash, hang, crash, crash})
    ASSERT_TRUE(shell.fail_webview_process(failure));

  const std::string crashed = "WebView2: awaria procesu kind=render_process_exited reason=crashed";
  const std::string reload = "WebView2: przeładowuję stronę po awarii renderera";
  EXPECT_EQ(capture.messages(),
            (Calls{crashed, reload,
                   "WebView2: awaria procesu kind=render_process_unresponsive reason=unresponsive",
                   reload, crashed, reload, crashed,
                   "WebView2: wyczerpany limit 3 przeładowań – potrzebny restart aplikacji"}));
  EXPECT_EQ(shell.main_window().calls(), (Calls{"reload_page", "reload_page", "reload_page"}));
  auto records = capture.records();
  // Error for a failure report, Warn for a reload line, and Error again for the limit line.
  EXPECT_EQ(records.front().level, log::Level::Error);
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_EQ(records.back().level, log::Level::Error);
  EXPECT_EQ(records.front().target, "kronvik_windows::webview_monitor");
}

TEST_F(Monitor, OtherProcessesOnlyLoggedAndFailedReloadSpendsAUnit) {
  // These kinds are logged but never reload the page.
  for (int kind : {0, 3, 6}) shell.fail_webview_process({kind, 3, {}, {}, {}});
  EXPECT_TRUE(shell.main_window().calls().empty());

  // The failed reload is still recorded and spends one unit. It and the next two reloads make
  // three calls, so the third crash after recovery hits the limit.
  shell.main_window().fail_operations("view gone");
  shell.fail_webview_process(crash);
  EXPECT_TRUE(capture.contains("WebView2: przeładowanie nie powiodło się (view gone)"));
  shell.main_window().fail_operations(std::nullopt);
  shell.fail_webview_process(crash);
  shell.fail_webview_process(crash);
  shell.fail_webview_process(crash);
  EXPECT_EQ(shell.main_window().calls().size(), 3u);  // the failed one counted
  EXPECT_TRUE(capture.contains("wyczerpany limit 3"));
}

TEST(AttachMonitor, NoWindowLogsNothingRefusalIsWarned) {
  log::Capture capture;
  HeadlessShell without_window;
  without_window.remove_main_window();
  // With no main window, attaching logs nothing. The later failure returns false, where an
  // attached monitor made it return true.
  attach_process_failed_monitor(without_window);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_FALSE(without_window.fail_webview_process({1, 3, {}, {}, {}}));

  HeadlessShell refusing;
  // When the shell refuses the watch, attaching logs a single Warn line with the refusal text in
  // parentheses.
  refusing.fail_process_watch("no webview");
  attach_process_failed_monitor(refusing);
  EXPECT_EQ(capture.messages(), Calls{"WebView2: nie można podpiąć monitora awarii (no webview)"});
  EXPECT_EQ(capture.records().at(0).level, log::Level::Warn);
}

}  // namespace
}  // namespace kronvik
