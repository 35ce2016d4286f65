#pragma once
// A clock for tests: monotonic and wall time move only when told, and the local offset is
// whatever the test sets. Thread-safe.
#include <chrono>
#include <mutex>

#include "platform/ports/clock.hpp"

namespace kronvik::platform {

class FakeClock : public Clock {
 public:
  // Starts at 2025-03-04T07:58:01.042Z with offset +00:00 and a fixed monotonic origin.
  FakeClock();

  MonotonicTime monotonic_now() const override;
  LocalDateTime local_now() const override;
  std::chrono::system_clock::time_point wall_now() const override;

  // Moves monotonic and wall time forward together.
  void advance(std::chrono::steady_clock::duration d);
  // Sets the wall clock (monotonic time is not touched, as with a real clock change).
  void set_wall(std::chrono::system_clock::time_point t);
  void set_utc_offset(std::chrono::minutes offset);
  // Sets wall time and offset so that local_now() gives exactly this value.
  void set_local(const LocalDateTime& local);

 private:
  mutable std::mutex mutex_;
  MonotonicTime monotonic_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::minutes offset_{0};
};

// Local calendar time of an instant at a fixed offset (no zone rules involved).
LocalDateTime to_local_at_offset(std::chrono::system_clock::time_point t,
                                 std::chrono::minutes offset);

}  // namespace kronvik::platform
