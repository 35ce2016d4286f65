/*
 * Turns a UTC instant and a fixed offset into calendar fields, and keeps a fake clock whose
 * monotonic and wall times sit under one mutex. local_now reads the wall time through the stored
 * offset, and set_local works the other way, from local fields back to a UTC wall time.
 */
#include "platform/ports/fake_clock.hpp"

namespace kronvik::platform {

using namespace std::chrono;

// The offset is added before the split, so the date can roll over. For example, 23:30 UTC at +60
// shifts to 00:30 of the next day, giving hour 0 and minute 30. floor<days> keeps the time of day
// non-negative even before the epoch.
LocalDateTime to_local_at_offset(system_clock::time_point t, minutes offset) {
  const auto shifted = t + offset;
  const auto day = floor<days>(shifted);
  const year_month_day date{day};
  const hh_mm_ss time{floor<milliseconds>(shifted - day)};
  LocalDateTime local;
  local.year = static_cast<int>(date.year());
  local.month = static_cast<int>(static_cast<unsigned>(date.month()));
  local.day = static_cast<int>(static_cast<unsigned>(date.day()));
  local.hour = static_cast<int>(time.hours().count());
  local.minute = static_cast<int>(time.minutes().count());
  local.second = static_cast<int>(time.seconds().count());
  local.millisecond = static_cast<int>(time.subseconds().count());
  local.utc_offset_minutes = static_cast<int>(offset.count());
  return local;
}

FakeClock::FakeClock()
    : monotonic_(steady_clock::time_point{} + hours(24 * 1000)),
      wall_(sys_days{year{2025} / March / 4} + hours(7) + minutes(58) + seconds(1) +
            milliseconds(42)) {}

Clock::MonotonicTime FakeClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

LocalDateTime FakeClock::local_now() const {
  std::lock_guard lock(mutex_);
  return to_local_at_offset(wall_, offset_);
}

system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void FakeClock::advance(steady_clock::duration d) {
  std::lock_guard lock(mutex_);
  monotonic_ += d;
  // Only advance moves both times, by the same step; set_wall and set_utc_offset leave the
  // monotonic time alone.
  wall_ += duration_cast<system_clock::duration>(d);
}

void FakeClock::set_wall(system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

void FakeClock::set_utc_offset(minutes offset) {
  std::lock_guard lock(mutex_);
  offset_ = offset;
}

// The inverse of to_local_at_offset: local 08:58 at offset +60 stores 07:58 UTC and keeps the
// offset, so local_now gives back the same fields.
void FakeClock::set_local(const LocalDateTime& local) {
  const sys_days day{year{local.year} / month{static_cast<unsigned>(local.month)} /
                     std::chrono::day{static_cast<unsigned>(local.day)}};
  const auto local_instant = day + hours(local.hour) + minutes(local.minute) +
                             seconds(local.second) + milliseconds(local.millisecond);
  std::lock_guard lock(mutex_);
  offset_ = minutes(local.utc_offset_minutes);
  wall_ = local_instant - offset_;
}

}  // namespace kronvik::platform
