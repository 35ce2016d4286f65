#pragma once
// The one suspension point behind the fair mutex, the one-shot signal and the manual timers:
// a coroutine parks a Waiter with its owner and another thread completes it later.
//
// Completion and cancellation are made exclusive by `done`, which the owner guards with its
// own mutex. The coroutine is always resumed by posting to its own executor, never inline, so
// no owner lock is held while user code runs and nothing re-enters the owner.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

namespace kronvik::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A claimed waiter's way back into its coroutine; run it after releasing the owner's lock.
class Resumption {
 public:
  Resumption(asio::any_io_executor executor, std::move_only_function<void(error_code)> handler)
      : executor_(std::move(executor)), handler_(std::move(handler)) {}
  void operator()(error_code ec) && {
    asio::post(executor_, [h = std::move(handler_), ec]() mutable { h(ec); });
  }

 private:
  asio::any_io_executor executor_;
  std::move_only_function<void(error_code)> handler_;
};

class ParkedWaiters;

class Waiter {
 public:
  // Under the owner's lock.
  bool done() const { return done_.load(); }
  // Marks the waiter done and hands out its resumption; nothing once done. Exactly one caller
  // wins, also against the runtime's shutdown (which claims from outside the owner's lock).
  std::optional<Resumption> claim();

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // An owner may drop a waiter without claiming it (the coroutine is then abandoned).
  ~Waiter();

 private:
  template <class Enqueue, class Cancel>
  friend asio::awaitable<void> suspend(Enqueue&, Cancel&);
  friend class ParkedWaiters;
  std::atomic<bool> done_ = false;
  ParkedWaiters* registry_ = nullptr;
  asio::any_io_executor executor_;
  std::move_only_function<void(error_code)> handler_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// The waiters parked on one execution context. When the context shuts down, their handlers
// (and with them the suspended coroutines) are destroyed while the context still exists, so
// that an owner outliving the runtime never resumes into a dead executor.
class ParkedWaiters final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit ParkedWaiters(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // False once shut down: the waiter is then dropped at once.
  bool add(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    waiter->registry_ = this;
    parked_.insert(waiter);
    return true;
  }
  void remove(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    parked_.erase(waiter);
  }

 private:
  void shutdown() override {
    // Under the lock, so that a waiter being destroyed elsewhere waits in remove().
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    for (Waiter* waiter : parked_) {
      if (!waiter->done_.exchange(true)) {
        // Destroying the handler without calling it abandons the coroutine; asio queues the
        // frames' destruction on the (stopped) executor.
        auto handler = std::move(waiter->handler_);
        waiter->executor_ = {};
      }
    }
    parked_.clear();
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_set<Waiter*> parked_;
};

inline Waiter::~Waiter() {
  if (!done_.load() && registry_ != nullptr) registry_->remove(this);
}

inline std::optional<Resumption> Waiter::claim() {
  if (done_.exchange(true)) return std::nullopt;
  if (registry_ != nullptr) registry_->remove(this);
  return Resumption(std::move(executor_), std::move(handler_));
}

// Suspends the calling coroutine until its waiter is claimed and resumed.
// - enqueue(WaiterPtr): called once, at once; under the owner's lock it stores the waiter or,
//   when the event has already happened, claims it and resumes it (after unlocking).
// - cancel(WaiterPtr) -> std::optional<Resumption>: called when the coroutine's operation is
//   cancelled (for example as the loser of select_first); under the owner's lock it removes a
//   waiter that is not yet done and returns its claim.
// Resumes normally when claimed by the owner; throws boost::system::system_error with
// operation_aborted when cancelled.
//
// Both are taken by reference from named locals of the caller: g++ 12 may destroy temporaries
// of a co_await expression twice, which a closure owning a shared_ptr does not survive.
template <class Enqueue, class Cancel>
asio::awaitable<void> suspend(Enqueue& enqueue, Cancel& cancel) {
  auto initiate = [&enqueue, &cancel](auto handler) {
    auto waiter = std::make_shared<Waiter>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    waiter->executor_ = asio::get_associated_executor(handler);
    auto& context = asio::query(waiter->executor_, asio::execution::context);
    waiter->handler_ = std::move(handler);
    if (!asio::use_service<ParkedWaiters>(context).add(waiter.get())) {
      waiter->done_ = true;  // the runtime is gone: abandon the coroutine
      auto abandoned = std::move(waiter->handler_);
      return;
    }
    if (slot.is_connected()) {
      slot.assign([waiter, cancel](asio::cancellation_type) mutable {
        if (auto resumption = cancel(waiter)) {
          std::move (*resumption)(asio::error::operation_aborted);
        }
      });
    }
    enqueue(waiter);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      initiate, asio::use_awaitable);
}

}  // namespace kronvik::rt::detail
