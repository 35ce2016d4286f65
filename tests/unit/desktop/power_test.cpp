// Power notifications (stamps, suffixes, which events wake the clock-in) and the session
// changes (codes, texts, lock reported once).
#include "desktop/power.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "log/log_capture.hpp"
#include "desktop/windows_session.hpp"
#include "platform/ports/fake_clock.hpp"

namespace kronvik {
namespace {

using namespace std::chrono_literals;

// A missing stamp or one later than now gives no suffix; below a minute it is in seconds, below an
// hour in minutes, from an hour on in hours and minutes, each unit rounded down, with no larger
// unit past a day.
TEST(ElapsedSuffix, WholeUnitsRoundedDown) {
  // A fixed instant keeps the cases free of the real clock.
  const PowerStamp now = std::chrono::system_clock::time_point(1'700'000'000s);
  const std::pair<std::optional<std::chrono::system_clock::duration>, std::string> cases[] = {
      {std::nullopt, ""},
      {-1s, ""},  // stamp in the future (clock set back)
      {0s, " (po 0 s)"},
      {45s + 999ms, " (po 45 s)"},
      {59s, " (po 59 s)"},
      {60s, " (po 1 min)"},
      {125s, " (po 2 min)"},
      {3599s, " (po 59 min)"},
      {3600s, " (po 1 h 0 min)"},
      {3725s, " (po 1 h 2 min)"},
      {2h + 5min + 59s, " (po 2 h 5 min)"},
      {49h, " (po 49 h 0 min)"},
  };
  for (const auto& [ago, text] : cases) {
    std::optional<PowerStamp> stamp;
    // The stamp lies ago before now; a missing ago leaves no stamp.
    if (ago) stamp = now - *ago;
    EXPECT_EQ(elapsed_suffix(stamp, now), text);
  }
}

// Collects records of the power target only, from a context driven by the fake clock.
class PowerContext : public ::testing::Test {
 protected:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& r : capture.records())
      if (r.target == "kronvik_windows::power") out.push_back(r.message);
    return out;
  }
  log::Capture capture;
  platform::FakeClock clock;
  // Bumped by the context's wake callback.
  std::atomic<int> wakes{0};
  // Declared after capture, clock and wakes, so all three exist when the context is built and can
  // be held by it.
  PowerNotifyContext context{[this] { ++wakes; }, clock};
};

TEST_F(PowerContext, LongSleepThenAResumeWithTheUserWakesOnce) {
  // Suspend answers 0 and logs; the later resume line measures from this moment.
  EXPECT_EQ(context.on_power_notification(PBT_APMSUSPEND, nullptr), 0u);
  // 2 h 5 min 10 s round down to "2 h 5 min".
  clock.advance(2h + 5min + 10s);
  // The automatic resume logs the elapsed time but does not wake.
  context.on_power_notification(PBT_APMRESUMEAUTOMATIC, nullptr);
  // The resume by the user logs and wakes.
  context.on_power_notification(PBT_APMRESUMESUSPEND, nullptr);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"uśpienie komputera", "wybudzenie z uśpienia (po 2 h 5 min)",
                                      "wybudzenie z uśpienia przez użytkownika"}));
  EXPECT_EQ(wakes, 1);

  // Every resume by the user wakes again: the gate, not this context, refuses repeats.
  context.on_resume(true);
  EXPECT_EQ(wakes, 2);
  // An automatic resume does not wake, even right after one by the user.
  context.on_power_notification(PBT_APMRESUMEAUTOMATIC, nullptr);
  EXPECT_EQ(wakes, 2);
}

TEST_F(PowerContext, DisplayOnAfterOffWakesOtherStatesOnlyStore) {
  const std::uint8_t off[4] = {0, 0, 0, 0};
  const std::uint8_t on[4] = {1, 0, 0, 0};
  const std::uint8_t dimmed[4] = {2, 0, 0, 0};
  // Wraps four state bytes as a display-state setting.
  auto setting = [](const std::uint8_t(&bytes)[4]) {
    return PowerSetting{GUID_CONSOLE_DISPLAY_STATE, std::span<const std::uint8_t>(bytes, 4)};
  };
  const auto send = [&](const std::uint8_t(&bytes)[4]) {
    const PowerSetting s = setting(bytes);
    return context.on_power_notification(PBT_POWERSETTINGCHANGE, &s);
  };

  send(on);  // the first state after the registration is only stored
  send(dimmed);
  send(on);
  // With no "off" stored before, neither the dimmed state nor the return to on logs or wakes.
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(wakes, 0);

  // Off is logged and stamped; the next on measures from it.
  send(off);
  clock.advance(7min + 30s);
  // 7 min 30 s show as "7 min"; the notification still answers 0.
  EXPECT_EQ(send(on), 0u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"wyłączenie ekranu",
                                               "włączenie ekranu po wyłączeniu (po 7 min)"}));
  EXPECT_EQ(wakes, 1);

  // Off, dimmed, on: the display was not "off" right before, so no wake.
  send(off);
  send(dimmed);
  send(on);
  EXPECT_EQ(wakes, 1);
}

TEST_F(PowerContext, ForeignOrShortSettingsAndUnknownTypesAreIgnored) {
  const std::uint8_t off[4] = {0, 0, 0, 0};
  const std::uint8_t on[4] = {1, 0, 0, 0};
  // An "off" is stored first, then the capture is cleared so its line does not count.
  PowerSetting stored_off{GUID_CONSOLE_DISPLAY_STATE, std::span<const std::uint8_t>(off, 4)};
  context.on_power_notification(PBT_POWERSETTINGCHANGE, &stored_off);
  capture.clear();

  Guid other = GUID_CONSOLE_DISPLAY_STATE;
  // Flipping one bit of the first byte gives a different GUID.
  other[0] ^= 1;
  const PowerSetting foreign{other, std::span<const std::uint8_t>(on, 4)};
  // Three bytes, one short of the four a state takes.
  const PowerSetting short_data{GUID_CONSOLE_DISPLAY_STATE, std::span<const std::uint8_t>(on, 3)};
  EXPECT_EQ(context.on_power_notification(PBT_POWERSETTINGCHANGE, &foreign), 0u);
  EXPECT_EQ(context.on_power_notification(PBT_POWERSETTINGCHANGE, &short_data), 0u);
  EXPECT_EQ(context.on_power_notification(PBT_POWERSETTINGCHANGE, nullptr), 0u);
  // A type the context does not handle.
  EXPECT_EQ(context.on_power_notification(10, nullptr), 0u);
  EXPECT_TRUE(lines().empty());

  // The stored "off" survived: a real "on" now wakes.
  PowerSetting real_on{GUID_CONSOLE_DISPLAY_STATE, std::span<const std::uint8_t>(on, 4)};
  context.on_power_notification(PBT_POWERSETTINGCHANGE, &real_on);
  EXPECT_EQ(wakes, 1);
}

TEST(SessionChanges, CodesTextsAndOneLinePerLockChange) {
  log::Capture capture;
  // Ten codes give eight lines in order, so two of the codes log nothing.
  for (std::uint32_t code = 0; code <= 9; ++code) log_session_change(code);
  std::vector<std::string> lines;
  for (auto& r : capture.records()) {
    // Every session line goes to the same target.
    EXPECT_EQ(r.target, "kronvik_windows::windows_session");
    lines.push_back(r.message);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "sesja Windows: powrót do konsoli (np. po przełączeniu użytkownika)",
                "sesja Windows: odłączenie od konsoli (np. przełączenie na innego użytkownika)",
                "sesja Windows: połączenie zdalne (RDP)",
                "sesja Windows: rozłączenie zdalne (RDP)",
                "sesja Windows: zalogowanie",
                "sesja Windows: wylogowanie",
                "sesja Windows: blokada",
                "sesja Windows: odblokowanie",
            }));

  using Kind = platform::SessionObservation::Kind;
  using Seen = platform::SessionObservation;
  // Each observation with the code it must yield: the initial one only sets the baseline, and
  // after it a code comes only when either flag differs from the last observation, whichever kind
  // of signal brings the change.
  const std::pair<Seen, std::optional<std::uint32_t>> steps[] = {
      {{Kind::Initial, false, true}, std::nullopt},
      {{Kind::LockSignal, true, true}, WTS_SESSION_LOCK},
      {{Kind::LockedHint, true, true}, std::nullopt},  // the locker confirms: same change
      {{Kind::LockedHint, false, true}, WTS_SESSION_UNLOCK},
      {{Kind::UnlockSignal, false, true}, std::nullopt},
      {{Kind::Active, false, false}, WTS_CONSOLE_DISCONNECT},
      {{Kind::Active, false, false}, std::nullopt},
      {{Kind::Active, false, true}, WTS_CONSOLE_CONNECT},
      {{Kind::LockedHint, true, true}, WTS_SESSION_LOCK},  // a locker that locks by itself
  };
  SessionChangeTracker tracker;
  // All steps run through one tracker, so each answer depends on the ones before.
  for (const auto& [seen, code] : steps) EXPECT_EQ(tracker.observe(seen), code);
}

}  // namespace
}  // namespace kronvik
