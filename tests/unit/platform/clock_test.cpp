/*
 * Pins the local-time conversion under a fixed POSIX TZ rule and checks that the system clock's
 * monotonic time does not go back and its wall time matches the standard clock. It also checks
 * FakeClock's arithmetic between wall, local and monotonic time.
 */
#include "platform/ports/clock.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/ports/fake_clock.hpp"

namespace kronvik::platform {
namespace {

using namespace std::chrono;

// Sets TZ for one test and puts the old zone back.
class ZoneGuard {
 public:
  // The old TZ is saved before it is overwritten; tzset makes the C library read TZ again, or the
  // conversion could keep the previous zone.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Clock, LocalTimeCarriesTheOffsetOfThatInstant) {
  // A POSIX rule, so the test needs no zone database: CET with summer time.
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Each row pairs a UTC time with the expected local fields, the last being the offset in
  // minutes: 06:58:01.042 UTC plus 60 gives 07:58:01.042, and 22:30 plus 120 rolls to 00:30 the
  // next day. The last two rows both read 02 local hours and differ only in their offset.
  const struct {
    sys_time<milliseconds> utc;
    LocalDateTime local;
  } cases[] = {
      {sys_days{2025y / 3 / 4} + 6h + 58min + 1s + 42ms, {2025, 3, 4, 7, 58, 1, 42, 60}},
      {sys_days{2025y / 7 / 1} + 22h + 30min, {2025, 7, 2, 0, 30, 0, 0, 120}},
      // The last second of summer time and the first of winter time.
      {sys_days{2025y / 10 / 26} + 0h + 59min + 59s, {2025, 10, 26, 2, 59, 59, 0, 120}},
      {sys_days{2025y / 10 / 26} + 1h, {2025, 10, 26, 2, 0, 0, 0, 60}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_local(c.utc), c.local);
}

TEST(Clock, UtcWithZeroOffsetInUtcZone) {
  ZoneGuard zone("UTC0");
  EXPECT_EQ(to_local(sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999ms),
            (LocalDateTime{1999, 12, 31, 23, 59, 59, 999, 0}));
}

TEST(Clock, SystemClockMonotonicNeverGoesBack) {
  auto& clock = system_clock();
  const auto a = clock.monotonic_now();
  const auto b = clock.monotonic_now();
  EXPECT_LE(a, b);
  EXPECT_LT(abs(duration_cast<seconds>(clock.wall_now() - system_clock::now()).count()), 2);
}

TEST(FakeClock, AdvanceMovesMonotonicAndWallTogether) {
  FakeClock clock;
  // -90 minutes puts local time behind UTC: 23:59:30.500 local is 01:29:30.500 UTC the next day.
  clock.set_local({2025, 3, 4, 23, 59, 30, 500, -90});
  EXPECT_EQ(clock.local_now(), (LocalDateTime{2025, 3, 4, 23, 59, 30, 500, -90}));
  EXPECT_EQ(clock.wall_now(), sys_days{2025y / 3 / 5} + 1h + 29min + 30s + 500ms);

  const auto start = clock.monotonic_now();
  clock.advance(170s);
  EXPECT_EQ(clock.monotonic_now() - start, 170s);
  EXPECT_EQ(clock.local_now(), (LocalDateTime{2025, 3, 5, 0, 2, 20, 500, -90}));

  // Only the offset changes: 01:32:20.500 UTC plus 120 minutes reads 03:32:20.500.
  clock.set_utc_offset(120min);
  EXPECT_EQ(clock.local_now(), (LocalDateTime{2025, 3, 5, 3, 32, 20, 500, 120}));
  EXPECT_EQ(clock.monotonic_now() - start, 170s) << "an offset change is not a time change";
}

}  // namespace
}  // namespace kronvik::platform
