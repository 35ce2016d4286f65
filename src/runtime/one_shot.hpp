#pragma once
// A one-shot signal: one value from one sender to one receiver.
//
//   auto [sender, receiver] = rt::one_shot<int>();
//   sender.send(42);                         // any thread; at most once
//   auto got = co_await receiver.wait();     // std::expected<int, rt::Dropped>
//
// A sender destroyed without sending counts as dropped, and the receiver gets Dropped. A send
// or drop that happens before anyone waits is kept for the wait. Thread-safe; the receiver is
// resumed on its own executor. A wait that is cancelled (for example the loser of
// select_first) leaves a later send for the next wait.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/detail/waiter.hpp"

namespace kronvik::rt {

// The sender went away without sending (or the value was already taken).
struct Dropped {
  friend bool operator==(Dropped, Dropped) = default;
};

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;  // sent or dropped
  bool receiver_gone = false;
  WaiterPtr waiter;

  // Under the lock: wakes the receiver if it waits.
  std::optional<Resumption> take_waiter() {
    if (!waiter) return std::nullopt;
    auto resumption = waiter->claim();
    waiter.reset();
    return resumption;
  }
};
}  // namespace detail

template <class T = std::monostate>
class OneShotReceiver;

template <class T = std::monostate>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Delivers the value. False when this sender was already used or empty, or the receiver is
  // gone (the value is then discarded).
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::optional<detail::Resumption> resumption;
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      if (!state->receiver_gone) {
        state->value.emplace(std::move(value));
        delivered = true;
      }
      resumption = state->take_waiter();
    }
    if (resumption) std::move (*resumption)({});
    return delivered;
  }
  bool send() requires std::is_same_v<T, std::monostate> { return send(std::monostate{}); }

  // True while the sender can still send (not used, not moved from).
  bool armed() const { return state_ != nullptr; }

  // Counts as dropped now, as if the sender had been destroyed.
  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<detail::Resumption> resumption;
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      resumption = state->take_waiter();
    }
    if (resumption) std::move (*resumption)({});
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  // The value, or Dropped when the sender went away without sending. One wait at a time; the
  // value is handed out once (a later wait gives Dropped). Throws
  // boost::system::system_error(operation_aborted) when the wait is cancelled.
  boost::asio::awaitable<std::expected<T, Dropped>> wait() {
    auto state = state_;
    if (!state) co_return std::unexpected(Dropped{});
    bool ready = false;
    {
      std::lock_guard lock(state->mutex);
      ready = state->closed;
    }
    if (!ready) {
      auto enqueue = [&state](const detail::WaiterPtr& waiter) {
        std::optional<detail::Resumption> resumption;
        {
          std::lock_guard lock(state->mutex);
          if (state->closed) {
            resumption = waiter->claim();
          } else {
            state->waiter = waiter;
          }
        }
        if (resumption) std::move (*resumption)({});
      };
      auto cancel = [state](const detail::WaiterPtr& waiter) -> std::optional<detail::Resumption> {
        std::lock_guard lock(state->mutex);
        if (state->waiter != waiter) return std::nullopt;
        state->waiter.reset();
        return waiter->claim();
      };
      co_await detail::suspend(enqueue, cancel);
    }
    std::lock_guard lock(state->mutex);
    if (!state->value) co_return std::unexpected(Dropped{});
    std::expected<T, Dropped> result(std::move(*state->value));
    state->value.reset();
    co_return result;
  }

  // Without waiting: the value or Dropped once the signal is closed; nothing while open.
  std::optional<std::expected<T, Dropped>> try_take() {
    if (!state_) return std::unexpected(Dropped{});
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) return std::nullopt;
    if (!state_->value) return std::unexpected(Dropped{});
    std::expected<T, Dropped> result(std::move(*state_->value));
    state_->value.reset();
    return result;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  void release() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    state->value.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T = std::monostate>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kronvik::rt
