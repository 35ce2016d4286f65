#include "runtime/fair_mutex.hpp"

#include <deque>
#include <mutex>

#include "runtime/detail/waiter.hpp"

namespace kronvik::rt {

namespace detail {
struct FairMutexState {
  std::mutex mutex;
  bool locked = false;
  std::deque<WaiterPtr> queue;  // arrival order

  // Under the lock: the holder leaves; ownership passes straight to the first waiter, so a
  // newcomer can never slip in between.
  std::optional<Resumption> release() {
    while (!queue.empty()) {
      auto waiter = std::move(queue.front());
      queue.pop_front();
      if (auto resumption = waiter->claim()) return resumption;
    }
    locked = false;
    return std::nullopt;
  }
};
}  // namespace detail

FairMutex::Guard& FairMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void FairMutex::Guard::unlock() {
  auto state = std::move(state_);
  if (!state) return;
  std::optional<detail::Resumption> next;
  {
    std::lock_guard lock(state->mutex);
    next = state->release();
  }
  if (next) std::move (*next)({});
}

FairMutex::FairMutex() : state_(std::make_shared<detail::FairMutexState>()) {}
FairMutex::~FairMutex() = default;

std::optional<FairMutex::Guard> FairMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t FairMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

boost::asio::awaitable<FairMutex::Guard> FairMutex::lock() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
  }
  auto enqueue = [&state](const detail::WaiterPtr& waiter) {
    std::optional<detail::Resumption> resumption;
    {
      std::lock_guard lock(state->mutex);
      // Released in the meantime with nobody ahead: take it now.
      if (!state->locked) {
        state->locked = true;
        resumption = waiter->claim();
      } else {
        state->queue.push_back(waiter);
      }
    }
    if (resumption) std::move (*resumption)({});
  };
  auto cancel = [state](const detail::WaiterPtr& waiter) -> std::optional<detail::Resumption> {
    std::lock_guard lock(state->mutex);
    if (waiter->done()) return std::nullopt;  // already handed the lock
    std::erase(state->queue, waiter);
    return waiter->claim();
  };
  co_await detail::suspend(enqueue, cancel);
  // Resumed by release(): the lock was handed over and is ours.
  co_return Guard(state);
}

}  // namespace kronvik::rt
