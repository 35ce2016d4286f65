#pragma once
// Timers with an injectable time source, so that pauses of minutes run in microseconds in
// tests. Production code waits through a TimeSource (usually Runtime::sleep); tests hand the
// runtime a ManualTime and move its time forward by hand.
//
// The monotonic time that timers use is the Clock port's monotonic time: SteadyTime reads the
// same steady clock as platform::system_clock(), and ManualTime reads (and advances) a
// platform::FakeClock that the test also gives to the code under test.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/ports/clock.hpp"
#include "platform/ports/fake_clock.hpp"

namespace kronvik::rt {

class TimeSource {
 public:
  using TimePoint = platform::Clock::MonotonicTime;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~TimeSource() = default;
  virtual TimePoint now() const = 0;
  // Completes once now() has reached the deadline (at once when it already has). Throws
  // boost::system::system_error(operation_aborted) when cancelled, e.g. as the loser of
  // select_first.
  virtual boost::asio::awaitable<void> wait_until(TimePoint deadline) = 0;

  // The pause of timer_wait: wait_until(now() + d).
  boost::asio::awaitable<void> sleep(Duration d);

  // Called by a runtime that shuts down: forget parked waiters without resuming them.
  virtual void release_waiters() {}
};

// The real steady clock, with asio::steady_timer underneath.
class SteadyTime final : public TimeSource {
 public:
  TimePoint now() const override;
  boost::asio::awaitable<void> wait_until(TimePoint deadline) override;
};

// Process-wide instance of SteadyTime.
SteadyTime& steady_time();

// Time that moves only when the test says so. Waiting coroutines are resumed on their own
// executors when advance() reaches their deadline. Thread-safe.
class ManualTime final : public TimeSource {
 public:
  // With its own FakeClock.
  ManualTime();
  // Shares the test's FakeClock; advance time through this object so that timers fire.
  explicit ManualTime(platform::FakeClock& clock);
  ~ManualTime() override;
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;

  // The Clock the code under test should read (monotonic part shared with the timers).
  platform::FakeClock& clock() { return *clock_; }

  TimePoint now() const override;
  boost::asio::awaitable<void> wait_until(TimePoint deadline) override;
  void release_waiters() override;

  // Moves time forward and resumes every waiter whose deadline has been reached, earliest
  // first.
  void advance(Duration d);
  // Moves time to the earliest pending deadline and resumes the waiters due then. False (and
  // time unchanged) when nobody waits.
  bool advance_to_next();
  std::optional<TimePoint> next_deadline() const;
  // Coroutines currently waiting on this time source.
  std::size_t pending() const;
  // Blocks the calling (test) thread until at least `count` coroutines wait, or the real
  // timeout passes; true when they do. The way for a test to know that a task reached its
  // pause before advancing.
  bool wait_for_pending(std::size_t count,
                        std::chrono::milliseconds real_timeout = std::chrono::seconds(5)) const;

 private:
  struct State;
  std::unique_ptr<platform::FakeClock> own_clock_;
  platform::FakeClock* clock_;
  std::shared_ptr<State> state_;
};

}  // namespace kronvik::rt
