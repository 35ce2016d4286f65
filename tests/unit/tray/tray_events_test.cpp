/*
 * Checks the tray's two event handlers, on_tray_menu_event and on_tray_icon_event, against a fake
 * that records each shell action they request. Each test builds a FakeActions and passes its
 * actions() bundle to a handler. It then compares the recorded calls with the expected ones and,
 * through log::Capture, the log records the handler wrote. Menu ids lead to show, exit or emit. An
 * id that is not recognised, such as a differently cased one or the empty string, does nothing and
 * logs nothing.
 */
#include <gtest/gtest.h>

#include "log/log_capture.hpp"
#include "tray/tray.hpp"

namespace kronvik {
namespace {

// Records what the handlers asked of the shell, in order.
struct FakeActions {
  // Every callback appends a "name: argument" line, so one EXPECT_EQ can compare the whole ordered
  // sequence of requests.
  std::vector<std::string> calls;
  // When true, the emit callback still records the call before it returns the error, so tests see
  // both the attempt and the warning it causes.
  bool emit_fails = false;

  // The lambdas capture this, so the returned actions must not outlive the FakeActions that made
  // them; each test keeps fake alive across the handler call.
  TrayEventActions actions() {
    return {
        [this](std::string_view reason) { calls.push_back("show: " + std::string(reason)); },
        [this](int code) { calls.push_back("exit: " + std::to_string(code)); },
        [this](std::string_view id) -> std::expected<void, std::string> {
          calls.push_back("emit: " + std::string(id));
          if (emit_fails) return std::unexpected("okno nie istnieje");
          return {};
        },
    };
  }
};

TEST(TrayEvents, MenuEntries) {
  struct Case {
    const char* id;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  // "Quit" shows that ids match case-sensitively, and "" shows that an empty id is ignored without
  // a log line.
  const Case cases[] = {
      {"open", {"show: menu „Otwórz Kronvik”"}, {}},
      {"quit", {"exit: 0"}, {"zakończenie z menu w zasobniku"}},
      {"clock_in", {"emit: clock_in"}, {"menu w zasobniku: clock_in"}},
      {"break_start", {"emit: break_start"}, {"menu w zasobniku: break_start"}},
      {"break_stop", {"emit: break_stop"}, {"menu w zasobniku: break_stop"}},
      {"clock_out", {"emit: clock_out"}, {"menu w zasobniku: clock_out"}},
      {"Quit", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh capture and fake for each case, so the calls and log lines of one id never leak into
    // the next id's expectation.
    log::Capture capture;
    FakeActions fake;
    on_tray_menu_event(c.id, fake.actions());
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(capture.messages(), c.log);
    // This runs only over records that exist, so cases that expect no log pass this loop without
    // checking anything.
    for (const auto& record : capture.records()) {
      EXPECT_EQ(record.level, log::Level::Info);
      EXPECT_EQ(record.target, "kronvik_windows::tray");
    }
  }
}

TEST(TrayEvents, FailedHandOverToThePageIsLogged) {
  log::Capture capture;
  FakeActions fake;
  fake.emit_fails = true;
  on_tray_menu_event("clock_out", fake.actions());
  auto records = capture.records();
  // The Info line for the action comes first and the Warn for the failed emit second, which is why
  // index 1 is checked.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_EQ(records[1].message, "nie udało się przekazać akcji z menu do okna: okno nie istnieje");
}

TEST(TrayEvents, OnlyALeftClickReleaseShowsTheWindow) {
  FakeActions fake;
  using Event = shell::TrayIconEvent;
  // Each entry differs from Click+Left+Up in exactly one of kind, button or press state; none of
  // them may reach show.
  const Event ignored[] = {
      {Event::Kind::Click, Event::Button::Left, Event::State::Down},
      {Event::Kind::Click, Event::Button::Right, Event::State::Up},
      {Event::Kind::Click, Event::Button::Middle, Event::State::Up},
      {Event::Kind::DoubleClick, Event::Button::Left, Event::State::Up},
      {Event::Kind::Enter, Event::Button::Left, Event::State::Up},
      {Event::Kind::Move, Event::Button::Left, Event::State::Up},
      {Event::Kind::Leave, Event::Button::Left, Event::State::Up},
  };
  for (const auto& event : ignored) on_tray_icon_event(event, fake.actions());
  EXPECT_TRUE(fake.calls.empty());
  on_tray_icon_event({Event::Kind::Click, Event::Button::Left, Event::State::Up}, fake.actions());
  EXPECT_EQ(fake.calls, std::vector<std::string>{"show: kliknięcie ikony w zasobniku"});
}

}  // namespace
}  // namespace kronvik
