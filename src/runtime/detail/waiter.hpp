#pragma once
// The one suspension point behind the fair mutex, the one-shot signal and the manual timers:
// a coroutine parks a Waiter with its owner and another thread completes it later.
//
// Completion and cancellation are made exclusive by `done`, which the owner guards with its
// own mutex. The coroutine is always resumed by posting to its own executor, never inline, so
// no owner lock is held while user code runs and nothing re-enters the owner.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <optional>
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

class Waiter {
 public:
  // Both under the owner's lock.
  bool done() const { return done_; }
  // Marks the waiter done and hands out its resumption; nothing once done.
  std::optional<Resumption> claim() {
    if (done_) return std::nullopt;
    done_ = true;
    return Resumption(std::move(executor_), std::move(handler_));
  }

 private:
  template <class Enqueue, class Cancel>
  friend asio::awaitable<void> suspend(Enqueue, Cancel);
  bool done_ = false;
  asio::any_io_executor executor_;
  std::move_only_function<void(error_code)> handler_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Suspends the calling coroutine until its waiter is claimed and resumed.
// - enqueue(WaiterPtr): called once, at once; under the owner's lock it stores the waiter or,
//   when the event has already happened, claims it and resumes it (after unlocking).
// - cancel(WaiterPtr) -> std::optional<Resumption>: called when the coroutine's operation is
//   cancelled (for example as the loser of select_first); under the owner's lock it removes a
//   waiter that is not yet done and returns its claim.
// Resumes normally when claimed by the owner; throws boost::system::system_error with
// operation_aborted when cancelled.
template <class Enqueue, class Cancel>
asio::awaitable<void> suspend(Enqueue enqueue, Cancel cancel) {
  auto initiate = [&enqueue, &cancel](auto handler) {
    auto waiter = std::make_shared<Waiter>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    waiter->executor_ = asio::get_associated_executor(handler);
    waiter->handler_ = std::move(handler);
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
