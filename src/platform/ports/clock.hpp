#pragma once
// Time seam: everything that reads the clock takes a Clock&, so tests can run
// minutes of waiting in microseconds.
#include <chrono>
#include <cstdint>

namespace kronvik::platform {

// Local calendar time with its offset from UTC.
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int utc_offset_minutes = 0;  // east of UTC is positive
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual MonotonicTime monotonic_now() const = 0;
  // Local time with its UTC offset; UTC with offset 0 when the offset is unknown.
  virtual LocalDateTime local_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The process's real clock.
Clock& system_clock();

// Converts an instant to local calendar time (UTC with offset 0 when the zone is unknown).
LocalDateTime to_local(std::chrono::system_clock::time_point t);

}  // namespace kronvik::platform
