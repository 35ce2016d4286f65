#pragma once
// A fair asynchronous mutex: waiters acquire in the order in which they asked, so a task that
// keeps coming back cannot starve the others. It is held across co_await (that is its purpose)
// and released by the guard, on whichever thread the holder then runs.
//
//   auto guard = co_await mutex.lock();   // suspends, never blocks a thread
//   ...                                   // exclusive until guard is destroyed
//
// A lock() that is cancelled while it waits (e.g. the loser of select_first) leaves the queue
// without ever having held the lock.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace kronvik::rt {

namespace detail {
struct FairMutexState;
}

class FairMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    bool owns_lock() const { return state_ != nullptr; }
    // Releases early; the next waiter in line gets the lock.
    void unlock();

   private:
    friend class FairMutex;
    explicit Guard(std::shared_ptr<detail::FairMutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::FairMutexState> state_;
  };

  FairMutex();
  ~FairMutex();
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits; nothing otherwise.
  std::optional<Guard> try_lock();
  // How many lock() calls wait in line right now (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::FairMutexState> state_;
};

// A value that is only reachable while its fair mutex is held.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class Guarded;
    Lock(FairMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    FairMutex::Guard guard_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Lock> lock() {
    auto guard = co_await mutex_.lock();
    co_return Lock(std::move(guard), &value_);
  }

 private:
  FairMutex mutex_;
  T value_;
};

}  // namespace kronvik::rt
