// The command bridge as the page meets it: argument reading texts, the shell's own
// facilities and their permissions, and rejection of what nobody handles.
#include <gtest/gtest.h>

#include "log/log_capture.hpp"
#include "shell/headless/headless_shell.hpp"

namespace kronvik::shell {
namespace {

using headless::HeadlessShell;

// Runs a reader against a real CommandCall and returns the answer it delivers. Dereferencing got
// assumes call.answer invokes the callback before it returns.
Answer call_with_reader(std::string name, Json args,
                        std::function<Answer(const CommandCall&)> reader) {
  std::optional<Answer> got;
  CommandCall call(std::move(name), std::move(args), [&](Answer a) { got = std::move(a); });
  call.answer(reader(call));
  return *got;
}

// A rejection reads "invalid args `key` for command `name`: " followed by the reason. The reason
// is a missing-key text or an "invalid type" text naming the value and the expected type. Keys
// must match exactly, so clock_in does not satisfy clockIn. An empty string is accepted.
TEST(ReadCommandArg, RejectionTextsNameKeyAndCommand) {
  auto as_string = [](const CommandCall& c) -> Answer {
    auto v = read_string_arg(c, "tooltip");
    if (!v) return std::unexpected(v.error());
    return Json(*v);
  };
  auto as_bool = [](const CommandCall& c) -> Answer {
    auto v = read_bool_arg(c, "clockIn");
    if (!v) return std::unexpected(v.error());
    return Json(*v);
  };
  struct Case {
    const char* name;
    std::function<Answer(const CommandCall&)> reader;
    Json args;
    Answer expected;
  };
  const Case cases[] = {
      {"update_tray", as_string, {{"tooltip", "Kronvik"}}, Json("Kronvik")},
      {"update_tray", as_string, {{"tooltip", ""}}, Json("")},
      {"update_tray", as_string, Json::object(),
       std::unexpected(Rejection::text("invalid args `tooltip` for command `update_tray`: command "
                                       "update_tray missing required key tooltip"))},
      {"notify",
       as_string,
       {{"tooltip", 5}},
       std::unexpected(Rejection::text("invalid args `tooltip` for command `notify`: invalid "
                                       "type: integer `5`, expected a string"))},
      {"notify",
       as_string,
       {{"tooltip", nullptr}},
       std::unexpected(Rejection::text("invalid args `tooltip` for command `notify`: invalid "
                                       "type: null, expected a string"))},
      {"set_autostart",
       as_bool,
       {{"clock_in", true}},
       std::unexpected(Rejection::text("invalid args `clockIn` for command `set_autostart`: "
                                       "command set_autostart missing required key clockIn"))},
      {"set_autostart",
       as_bool,
       {{"clockIn", "true"}},
       std::unexpected(Rejection::text("invalid args `clockIn` for command `set_autostart`: "
                                       "invalid type: string \"true\", expected a boolean"))},
      {"set_autostart", as_bool, {{"clockIn", false}}, Json(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call_with_reader(c.name, c.args, c.reader), c.expected);
  }
}

// A second resolve is not delivered, and the moved-from call does not answer when destroyed. A
// call destroyed without an answer delivers a text rejection, so the page is never left waiting.
// Null arguments read back as an empty object.
TEST(CommandCall, AnsweredOnceAndNeverLeftHanging) {
  std::vector<Answer> answers;
  {
    CommandCall call("clock_in", Json::object(), [&](Answer a) { answers.push_back(a); });
    CommandCall moved = std::move(call);
    moved.resolve(1);
    moved.resolve(2);
  }
  {
    CommandCall dropped("clock_out", nullptr, [&](Answer a) { answers.push_back(a); });
    EXPECT_TRUE(dropped.args().is_object());
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], Answer(Json(1)));
  ASSERT_FALSE(answers[1].has_value());
  EXPECT_TRUE(answers[1].error().is_text());
}

// Names starting with "plugin:" are served by the shell itself. Every other name goes to the
// program's handler, and a handler that returns false leads to a "Command … not found" text.
TEST(DispatchPageCall, FacilitiesHandlerAndNotFound) {
  log::Capture capture;
  HeadlessShell shell;
  std::vector<std::string> seen;
  Hooks hooks;
  hooks.invoke_handler = [&](Shell&, CommandCall& call) {
    seen.push_back(call.name());
    if (call.name() != "clock_status") return false;
    // An object rejection from the handler must reach the page as it is, kind included.
    call.reject(Rejection::object({{"code", nullptr}, {"kind", "network"}, {"message", "x"}}));
    return true;
  };
  shell.set_hooks(hooks);

  EXPECT_EQ(shell.call_and_wait("plugin:app_version"), Answer(Json("1.0.0")));
  EXPECT_EQ(shell.call_and_wait("plugin:log", {{"level", "info"}, {"message", "UI: start"}}),
            Answer(Json(nullptr)));
  EXPECT_TRUE(capture.contains("UI: start"));
  // A level outside the accepted set is refused with a text rather than logged.
  auto bad_level = shell.call_and_wait("plugin:log", {{"level", "loud"}, {"message", "m"}});
  ASSERT_FALSE(bad_level);
  EXPECT_TRUE(bad_level.error().is_text());

  auto object = shell.call_and_wait("clock_status");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().value["kind"], "network");

  // Names are matched exactly: a different case, a trailing space or a prefix all count as
  // unknown.
  for (const char* name : {"Clock_Status", "clock_status ", "clock"}) {
    EXPECT_EQ(
        shell.call_and_wait(name),
        Answer(std::unexpected(Rejection::text(std::string("Command ") + name + " not found"))));
  }
  // Facilities never reach the program's handler.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"clock_status", "Clock_Status", "clock_status ", "clock"}));
}

// The permissions grant only the version command, so plugin:log is refused with the not-allowed
// text while app_version still answers.
TEST(DispatchPageCall, UngrantedFacilityIsRefused) {
  auto config = headless::test_config();
  config.page_permissions = {std::string(PAGE_VERSION_COMMAND)};
  HeadlessShell shell(config);
  auto answer = shell.call_and_wait("plugin:log", {{"level", "info"}, {"message", "m"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), Rejection::text(command_not_allowed_text("plugin:log")));
  EXPECT_EQ(shell.call_and_wait("plugin:app_version"), Answer(Json("1.0.0")));
}

// State is keyed by type. manage_state returns false and keeps the first value when that type is
// already stored, and a type never stored gives nullptr.
TEST(ShellState, TypeKeyedStoreKeepsTheFirstValue) {
  HeadlessShell shell;
  struct AppStateLike {
    int value;
  };
  EXPECT_EQ(shell.get_state<AppStateLike>(), nullptr);
  EXPECT_TRUE(shell.manage_state(std::make_shared<AppStateLike>(AppStateLike{1})));
  EXPECT_FALSE(shell.manage_state(std::make_shared<AppStateLike>(AppStateLike{2})));
  EXPECT_EQ(shell.get_state<AppStateLike>()->value, 1);
  EXPECT_EQ(shell.get_state<int>(), nullptr);
}

}  // namespace
}  // namespace kronvik::shell
