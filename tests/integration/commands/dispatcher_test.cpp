// The dispatcher's rejections as the page meets them: names that are not commands and
// arguments that cannot be read. None of them changes anything or writes a log line.
#include "harness.hpp"
#include "tray/tray.hpp"

namespace kronvik::testing {
namespace {

using CommandBridge = CommandsTest;

// Each case pairs a command name and arguments with the exact text the page gets back, and the
// loop checks that every call is rejected with it.
TEST_F(CommandBridge, RejectsUnknownNamesAndUnreadableArgumentsWithTheShellsTexts) {
  create_tray(shell);
  // Drops whatever the tray setup logged, so the empty-log check at the end covers only the calls
  // below.
  capture.clear();

  struct Case {
    std::string name;
    Json args;
    std::string text;
  };
  // The six statuses the status argument accepts, in this order, appended to every unknown-variant
  // text.
  const std::string variants =
      "expected one of `logged_out`, `unknown`, `clocked_out`, `clock_in_blocked`, "
      "`clocked_in`, `on_break`";
  // Names match exactly: changed case or a trailing space is not found, and the trailing space
  // shows as two spaces in the text. set_autostart reads clockIn, so clock_in counts as missing.
  const Case cases[] = {
      {"Clock_Status", Json::object(), "Command Clock_Status not found"},
      {"clock_status ", Json::object(), "Command clock_status  not found"},
      {"clock", Json::object(), "Command clock not found"},
      {"reopen_login_browsers", Json::object(), "Command reopen_login_browsers not found"},
      {"", Json::object(), "Command  not found"},
      {"update_tray",
       {{"status", "clocked_in"}},
       "invalid args `tooltip` for command `update_tray`: command update_tray missing required "
       "key tooltip"},
      // Arguments are read in the table's order: status before tooltip.
      {"update_tray",
       {{"tooltip", 7}},
       "invalid args `status` for command `update_tray`: command update_tray missing required key "
       "status"},
      {"update_tray",
       {{"status", "Clocked_In"}, {"tooltip", "x"}},
       "invalid args `status` for command `update_tray`: unknown variant `Clocked_In`, " +
           variants},
      {"update_tray",
       {{"status", {{"on_break", 1}}}, {"tooltip", "x"}},
       "invalid args `status` for command `update_tray`: invalid type: integer `1`, expected "
       "unit"},
      {"update_tray",
       {{"status", {{"on_break", nullptr}, {"unknown", nullptr}}}, {"tooltip", "x"}},
       "invalid args `status` for command `update_tray`: invalid value: map, expected map with a "
       "single key"},
      {"update_tray",
       {{"status", "on_break"}, {"tooltip", 7}},
       "invalid args `tooltip` for command `update_tray`: invalid type: integer `7`, expected a "
       "string"},
      {"notify",
       {{"title", 5}, {"body", "b"}},
       "invalid args `title` for command `notify`: invalid type: integer `5`, expected a string"},
      {"notify",
       {{"title", "t"}},
       "invalid args `body` for command `notify`: command notify missing required key body"},
      {"show_window",
       {{"reason", nullptr}},
       "invalid args `reason` for command `show_window`: invalid type: null, expected a string"},
      // Answered from the command's task.
      {"set_autostart",
       {{"enabled", true}, {"clock_in", true}},
       "invalid args `clockIn` for command `set_autostart`: command set_autostart missing "
       "required key clockIn"},
      {"set_autostart",
       {{"enabled", "yes"}, {"clockIn", true}},
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", "
       "expected a boolean"},
  };
  for (const Case& c : cases) {
    // The loop runs inside one test, so the trace names the failing case by its name and
    // arguments.
    SCOPED_TRACE(c.name + " " + c.args.dump());
    const Answer answer = call(c.name, c.args);
    // ASSERT stops here, so answer.error() is never read on an answer that holds a value.
    ASSERT_FALSE(answer);
    // The rejection's value is a JSON string, so it is compared with the text wrapped in Json
    // rather than with the text_of form.
    EXPECT_EQ(answer.error().value, Json(c.text));
  }

  // No tray, notification, window, log or server effect shows that every rejection comes before
  // any command body runs.
  EXPECT_TRUE(shell.tray()->calls().empty());
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_TRUE(shell.main_window().calls().empty());
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(server->journal().empty());
}

// Commands that finish at once answer JSON null, which text_of prints as "null".
TEST_F(CommandBridge, AtOnceCommandsAnswerNull) {
  create_tray(shell);
  EXPECT_EQ(text_of(call("show_window", {{"reason", "błąd akcji clock_in z menu w zasobniku"}})),
            "null");
  // show_window writes its reason into exactly one log line.
  EXPECT_EQ(count_containing("okno pokazane: błąd akcji clock_in z menu w zasobniku"), 1u);

  // The window is visible and focused now: the notification is dropped, and still null.
  shell.main_window().set_state(true, true);
  EXPECT_EQ(text_of(call("notify", {{"title", "Rozpoczęto pracę"}, {"body", "o 08:00."}})), "null");
  // Hidden and unfocused, so this notification is delivered; the list below holding only one entry
  // proves the first was dropped.
  shell.main_window().set_state(false, false);
  EXPECT_EQ(text_of(call("notify", {{"title", "Rozpoczęto pracę"}, {"body", "o 08:00."}})), "null");
  EXPECT_EQ(shell.notifications(),
            (std::vector<shell::headless::Notification>{{"Rozpoczęto pracę", "o 08:00."}}));

  EXPECT_EQ(text_of(call("update_tray", {{"status", "on_break"}, {"tooltip", "Przerwa"}})), "null");
  // The tooltip argument reaches the tray as given.
  EXPECT_EQ(shell.tray()->tooltip(), "Przerwa");
  // With no sign-in waiting, cancel_login still answers null; its arguments default to an empty
  // object.
  EXPECT_EQ(text_of(call("cancel_login")), "null");
}

}  // namespace
}  // namespace kronvik::testing
