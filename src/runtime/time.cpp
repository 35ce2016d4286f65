/*
 * Implements timers over two time sources: SteadyTime waits on an asio steady_timer, and
 * ManualTime parks each waiting coroutine in a map keyed by deadline and arrival number until the
 * test moves its FakeClock forward. A ManualTime wait gives detail::suspend an enqueue step that
 * checks the clock again before parking and a cancel step that removes only its own entry.
 * advance() collects due entries under the mutex and resumes them after releasing it, and every
 * change to the map notifies the condition variable that wait_for_pending blocks on.
 */
#include "runtime/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "runtime/detail/waiter.hpp"

namespace kronvik::rt {

namespace asio = boost::asio;

asio::awaitable<void> TimeSource::sleep(Duration d) { return wait_until(now() + d); }

TimeSource::TimePoint SteadyTime::now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SteadyTime::wait_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

SteadyTime& steady_time() {
  static SteadyTime instance;
  return instance;
}

struct ManualTime::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Ordered by deadline, then by arrival.
  std::map<std::pair<TimePoint, std::uint64_t>, detail::WaiterPtr> waiters;
  // Gives each waiter a distinct key, so two waits on the same deadline never collide and are
  // resumed in the order they began.
  std::uint64_t next_seq = 0;
};

// own_clock_ is declared before clock_, so it is already set when clock_ takes its address.
ManualTime::ManualTime()
    : own_clock_(std::make_unique<platform::FakeClock>()),
      clock_(own_clock_.get()),
      state_(std::make_shared<State>()) {}

ManualTime::ManualTime(platform::FakeClock& clock)
    : clock_(&clock), state_(std::make_shared<State>()) {}

ManualTime::~ManualTime() = default;

TimeSource::TimePoint ManualTime::now() const { return clock_->monotonic_now(); }

asio::awaitable<void> ManualTime::wait_until(TimePoint deadline) {
  // The cancel step captures its own copy of this pointer, which keeps State alive for it apart
  // from the ManualTime object.
  auto state = state_;
  std::pair<TimePoint, std::uint64_t> key;
  {
    std::lock_guard lock(state->mutex);
    // A deadline already reached completes without suspending and is never counted by pending().
    if (deadline <= clock_->monotonic_now()) co_return;
    key = {deadline, state->next_seq++};
  }
  auto enqueue = [&](const detail::WaiterPtr& waiter) {
    std::optional<detail::Resumption> resumption;
    {
      std::lock_guard lock(state->mutex);
      // Time may have moved on between the check above and now.
      if (deadline <= clock_->monotonic_now()) {
        resumption = waiter->claim();
      } else {
        state->waiters.emplace(key, waiter);
      }
    }
    state->changed.notify_all();
    if (resumption) std::move (*resumption)({});
  };
  auto cancel = [state, key](const detail::WaiterPtr& waiter) -> std::optional<detail::Resumption> {
    std::optional<detail::Resumption> resumption;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->waiters.find(key);
      // A missing or different entry means advance() or release_waiters() has already taken it, so
      // there is nothing to resume here.
      if (it == state->waiters.end() || it->second != waiter) return std::nullopt;
      state->waiters.erase(it);
      resumption = waiter->claim();
    }
    state->changed.notify_all();
    return resumption;
  };
  co_await detail::suspend(enqueue, cancel);
}

void ManualTime::advance(Duration d) {
  std::vector<detail::Resumption> due;
  {
    std::lock_guard lock(state_->mutex);
    clock_->advance(d);
    const auto now = clock_->monotonic_now();
    // Map order resumes the earliest deadline first and breaks ties by arrival: with waits at 10s,
    // 10s and 20s and advance(15s) from zero, both 10s waiters resume in the order they began and
    // the 20s one stays. An entry whose claim yields nothing is still erased.
    while (!state_->waiters.empty() && state_->waiters.begin()->first.first <= now) {
      if (auto resumption = state_->waiters.begin()->second->claim()) {
        due.push_back(std::move(*resumption));
      }
      state_->waiters.erase(state_->waiters.begin());
    }
  }
  state_->changed.notify_all();
  for (auto& resumption : due) std::move(resumption)({});
}

bool ManualTime::advance_to_next() {
  Duration step{};
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) return false;
    // Clamped at zero: if the shared FakeClock was moved past the earliest deadline directly,
    // advance(0) still resumes the waiters already due.
    step =
        std::max(Duration::zero(), state_->waiters.begin()->first.first - clock_->monotonic_now());
  }
  // Only the test thread advances, so the earliest deadline cannot move back in between.
  advance(step);
  return true;
}

std::optional<TimeSource::TimePoint> ManualTime::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->waiters.empty()) return std::nullopt;
  return state_->waiters.begin()->first.first;
}

std::size_t ManualTime::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

bool ManualTime::wait_for_pending(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, real_timeout,
                                  [&] { return state_->waiters.size() >= count; });
}

void ManualTime::release_waiters() {
  std::map<std::pair<TimePoint, std::uint64_t>, detail::WaiterPtr> dropped;
  {
    std::lock_guard lock(state_->mutex);
    // The dropped entries are destroyed when this function returns, outside the lock, and their
    // resumptions are never called.
    dropped.swap(state_->waiters);
  }
  state_->changed.notify_all();
}

}  // namespace kronvik::rt
