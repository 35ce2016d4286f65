// The automatic clock-in gate: refusals in their order, attempts, start switches, retry plan.
#include <gtest/gtest.h>

#include <numeric>

#include "core/json_reader.hpp"
#include "desktop/auto_clock_in.hpp"
#include "log/log_capture.hpp"

namespace kronvik {
namespace {

// Every refusal is logged as this prefix followed by the row's reason, and the first test compares
// the whole message against it.
const std::string REFUSAL = "automatyczny clock-in nie zgłoszony: ";

// The sign-in in place: its key, and which sign-in it is.
SessionOwner signed_in(std::optional<std::string> key, std::uint64_t generation = 1) {
  // The generation defaults to 1, the same number the running gates in the cases hold, so a
  // default sign-in counts as the one whose attempt is running; 2 or 3 stands for a later sign-in.
  return SessionOwner{std::move(key), generation};
}

TEST(AutoClockInGate, RefusalsComeInTheirOrderAndAcceptanceIsSilent) {
  // One row per gate state: the gate before the call, the setting, the sign-in in place, and the
  // expected refusal reason.
  struct Case {
    const char* name;
    AutoClockInGate gate;
    bool enabled;
    SessionOwner current;
    std::optional<std::string> reason;  // none: accepted
  };
  const AutoClockInGate idle{};
  // Only the key "t/1" is on the refused list; nothing is pending and no attempt runs.
  const AutoClockInGate disabled_a{{"t/1"}, false, std::nullopt};
  // Where several refusals apply, the setting beats pending and pending beats running; a running
  // attempt refuses only a sign-in of the same generation, even one with the same key; the refused
  // list matches whole keys exactly and is skipped when there is no key.
  const Case cases[] = {
      {"idle, enabled", idle, true, signed_in("t/1"), std::nullopt},
      {"setting off wins over everything",
       {{"t/1"}, true, 1},
       false,
       signed_in("t/1"),
       "wyłączony w ustawieniach"},
      {"pending before running",
       {{}, true, 1},
       true,
       signed_in("t/1"),
       "poprzednie zgłoszenie już czeka na wykonanie"},
      {"running", {{}, false, 1}, true, signed_in("t/1"), "próba w toku"},
      {"running, signed out since", {{}, false, 1}, true, signed_in(std::nullopt, 2), std::nullopt},
      {"running for a sign-in that has ended",
       {{}, false, 1},
       true,
       signed_in("t/2", 3),
       std::nullopt},
      {"running for the same employee's earlier sign-in",
       {{}, false, 1},
       true,
       signed_in("t/1", 3),
       std::nullopt},
      {"refused employee", disabled_a, true, signed_in("t/1"),
       "serwer odmówił temu pracownikowi (AUTO_CLOCKIN_DISABLED) – do ponownego uruchomienia "
       "aplikacji"},
      {"other employee is not affected", disabled_a, true, signed_in("t/2"), std::nullopt},
      {"keys compare byte for byte", disabled_a, true, signed_in("T/1"), std::nullopt},
      {"no key skips the refused list", disabled_a, true, signed_in(std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per row, so the record count covers only this request.
    log::Capture capture;
    // The call works on a copy, so c.gate stays the state before and the checks below compare
    // against it.
    AutoClockInGate gate = c.gate;
    const bool accepted = request_auto_clock_in(gate, c.enabled, c.current);
    EXPECT_EQ(accepted, !c.reason);
    if (c.reason) {
      // A refusal writes exactly one record, to the autostart target.
      ASSERT_EQ(capture.records().size(), 1u);
      EXPECT_EQ(capture.records()[0].target, "kronvik_windows::autostart");
      EXPECT_EQ(capture.records()[0].message, REFUSAL + *c.reason);
      // A refusal leaves pending as it was, whether it was set or not.
      EXPECT_EQ(gate.pending, c.gate.pending);
    } else {
      EXPECT_TRUE(capture.records().empty());
      // An accepted request logs nothing and marks the request pending.
      EXPECT_TRUE(gate.pending);
    }
    // Neither outcome changes the refused list or the running attempt.
    EXPECT_EQ(gate.disabled, c.gate.disabled);
    EXPECT_EQ(gate.in_progress, c.gate.in_progress);
  }
}

TEST(AutoClockInGate, AnAttemptUsesUpTheRequestAndARefusalIsRememberedOnce) {
  log::Capture capture;
  GuardedGate guarded;
  const SessionOwner first = signed_in("t/1");
  // With no request made, no attempt starts and a line says that nothing waits.
  EXPECT_EQ(begin_attempt(guarded, first), AttemptStart::NothingPending);
  EXPECT_TRUE(capture.contains("automatyczny clock-in: nic nie czeka"));

  ASSERT_TRUE(request_auto_clock_in(guarded.gate, true, first));
  // Starting consumes the pending request and records the sign-in's generation, 1, as the running
  // attempt.
  EXPECT_EQ(begin_attempt(guarded, first), AttemptStart::Started);
  EXPECT_FALSE(guarded.gate.pending);
  EXPECT_EQ(guarded.gate.in_progress, 1u);
  EXPECT_FALSE(request_auto_clock_in(guarded.gate, true, first));  // "próba w toku"
  // Ending with true puts the sign-in's key on the refused list and clears the running attempt.
  end_attempt(guarded, first, true);
  EXPECT_FALSE(guarded.gate.in_progress);
  EXPECT_EQ(guarded.gate.disabled, std::vector<std::string>{"t/1"});

  // A request without a key passes the gate, but the attempt for the refused key is skipped.
  ASSERT_TRUE(request_auto_clock_in(guarded.gate, true, signed_in(std::nullopt)));
  // The attempt is made for the key "t/1", which is refused: the request is consumed and nothing
  // starts.
  EXPECT_EQ(begin_attempt(guarded, first), AttemptStart::Disabled);
  EXPECT_FALSE(guarded.gate.pending);
  EXPECT_FALSE(guarded.gate.in_progress);
  EXPECT_TRUE(capture.contains(
      "automatyczny clock-in pominięty: serwer odmówił temu pracownikowi (AUTO_CLOCKIN_DISABLED)"));

  // Another refusal of the same employee does not duplicate the key.
  ASSERT_TRUE(request_auto_clock_in(guarded.gate, true, signed_in("t/2")));
  ASSERT_EQ(begin_attempt(guarded, signed_in("t/2")), AttemptStart::Started);
  // The attempt ran for "t/2", yet the refusal is recorded against the key passed here, "t/1",
  // which is already listed.
  end_attempt(guarded, first, true);
  EXPECT_EQ(guarded.gate.disabled, std::vector<std::string>{"t/1"});
}

TEST(AutoClockInGate, AnAttemptOfAnEndedSignInNeverClearsTheNextOnesMark) {
  GuardedGate guarded;
  const SessionOwner before = signed_in("t/1", 1);
  const SessionOwner after = signed_in("t/2", 2);
  ASSERT_TRUE(request_auto_clock_in(guarded.gate, true, before));
  // The running attempt now holds generation 1.
  ASSERT_EQ(begin_attempt(guarded, before), AttemptStart::Started);
  // The next employee's request and attempt run while the old one still waits.
  ASSERT_TRUE(request_auto_clock_in(guarded.gate, true, after));
  // Accepted and started because the running generation, 1, is not this sign-in's 2; the running
  // attempt now holds 2.
  ASSERT_EQ(begin_attempt(guarded, after), AttemptStart::Started);
  // Ending generation 1 must leave generation 2's mark, or a second request from the new sign-in
  // would pass while its attempt still runs.
  end_attempt(guarded, before, false);
  EXPECT_EQ(guarded.gate.in_progress, 2u);
  EXPECT_FALSE(request_auto_clock_in(guarded.gate, true, after));  // "próba w toku"
  // Only the attempt's own sign-in clears the mark.
  end_attempt(guarded, after, false);
  EXPECT_FALSE(guarded.gate.in_progress);
}

TEST(StartSwitches, UnlockWinsAutostartNeedsClockInAndOnlyThoseLinesAreLogged) {
  // Expected main-target lines end in the accepted flag, "true" or "false".
  const std::string UNLOCK_LINE =
      "uruchomienie po odblokowaniu sesji (Harmonogram zadań), clock-in=";
  const std::string AUTOSTART_LINE = "uruchomienie z autostartu Windows, clock-in=";
  struct Case {
    std::vector<std::string> args;
    // What the setting reader returns; setting_read says whether it must be called at all.
    bool setting;
    StartSwitches expected;
    std::optional<std::string> line;
    bool setting_read;
    std::optional<std::string_view> window;
  };
  const std::string program = "/usr/bin/kronvik";
  // Only --unlock reads the setting and then takes its value; --autostart with --clock-in is
  // accepted without reading it; either switch alone is not accepted; --unlock wins over the other
  // two, and start_window_reason gives no reason only for an unlock that was not accepted.
  const Case cases[] = {
      {{program}, true, {false, false}, std::nullopt, false, "start aplikacji"},
      {{program, "--autostart"},
       true,
       {false, false},
       AUTOSTART_LINE + "false",
       false,
       "start aplikacji"},
      {{program, "--clock-in", "--autostart"},
       false,
       {false, true},
       AUTOSTART_LINE + "true",
       false,
       "start aplikacji"},
      {{program, "--clock-in"}, true, {false, false}, std::nullopt, false, "start aplikacji"},
      {{program, "--unlock"},
       true,
       {true, true},
       UNLOCK_LINE + "true",
       true,
       "start po odblokowaniu z clock-inem"},
      {{program, "--unlock"}, false, {true, false}, UNLOCK_LINE + "false", true, std::nullopt},
      {{program, "--autostart", "--clock-in", "--unlock"},
       false,
       {true, false},
       UNLOCK_LINE + "false",
       true,
       std::nullopt},
      // Whole, case-sensitive matches only.
      {{program, "--UNLOCK", "--autostart=1", "--clock-in "},
       true,
       {false, false},
       std::nullopt,
       false,
       "start aplikacji"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    log::Capture capture;
    AutoClockInGate gate;
    bool read = false;
    // The reader notes each call, so the rows show when the setting is consulted.
    const auto result = evaluate_start_switches(gate, signed_in("t/1"), c.args, [&] {
      read = true;
      return c.setting;
    });
    EXPECT_EQ(result, c.expected);
    // An accepted start leaves the request pending in the gate.
    EXPECT_EQ(gate.pending, c.expected.accepted);
    EXPECT_EQ(read, c.setting_read);
    EXPECT_EQ(start_window_reason(result), c.window);
    std::vector<std::string> main_lines;
    // Only records of the exact main target count; lines under sub-targets such as autostart are
    // left out.
    for (auto& r : capture.records())
      if (r.target == "kronvik_windows") main_lines.push_back(r.message);
    EXPECT_EQ(main_lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
  }
}

TEST(RetryPlan, NinePausesOf170SecondsAndTheEventPayload) {
  // The pauses add up to 170 seconds over the ten attempts.
  EXPECT_EQ(std::accumulate(RETRY_DELAYS.begin(), RETRY_DELAYS.end(), std::uint64_t{0}), 170u);
  EXPECT_EQ(AUTO_CLOCK_IN_ATTEMPTS, 10u);
  // The payload holds the attempt number, the total and the pause before the next try; the last
  // attempt has no pause, written as null.
  EXPECT_EQ(json::write_text(auto_clock_in_retry_json({2, 10, 10})),
            R"({"attempt":2,"attempts":10,"delay_secs":10})");
  EXPECT_EQ(json::write_text(auto_clock_in_retry_json({10, 10, std::nullopt})),
            R"({"attempt":10,"attempts":10,"delay_secs":null})");
}

}  // namespace
}  // namespace kronvik
