#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "platform/ports/panic.hpp"

namespace kronvik::rt {

namespace {
// The runtime whose thread this is, to refuse block_until_done where it would deadlock.
thread_local const Runtime* current_runtime = nullptr;

std::size_t default_workers() {
  const std::size_t hardware = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hardware, 2, 4);
}
}  // namespace

namespace detail {
void fatal_exception(std::exception_ptr error) noexcept { std::rethrow_exception(error); }
}  // namespace detail

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      time_(options_.time != nullptr ? options_.time : &steady_time()),
      worker_count_(options_.workers != 0 ? options_.workers : default_workers()),
      io_(static_cast<int>(worker_count_)) {
  work_.emplace(io_.get_executor());
  options_.blocking_threads = std::max<std::size_t>(options_.blocking_threads, 1);
  threads_.reserve(worker_count_);
  // Thread bodies are noexcept: an exception out of a handler ends the process with the
  // exception in flight.
  for (std::size_t i = 0; i < worker_count_; ++i) {
    threads_.emplace_back([this, i]() noexcept {
      platform::set_thread_name(fmt::format("{}-{}", options_.name, i));
      current_runtime = this;
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(make_strand(), std::move(task), [](std::exception_ptr error) {
    if (error) detail::fatal_exception(error);
  });
}

void Runtime::post_blocking(std::move_only_function<void()> job) {
  std::unique_lock lock(blocking_mutex_);
  if (blocking_stopped_) return;  // dropped: the waiting coroutine sees TaskCancelled
  blocking_jobs_.push_back(std::move(job));
  if (blocking_jobs_.size() <= blocking_idle_) {
    blocking_wake_.notify_one();
    return;
  }
  // Threads that ended on idle are joined here, so that ended threads never pile up.
  for (const auto id : blocking_ended_) {
    auto it = std::find_if(blocking_threads_.begin(), blocking_threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != blocking_threads_.end()) {
      it->join();  // it has left its loop; only its return is left
      blocking_threads_.erase(it);
    }
  }
  blocking_ended_.clear();
  if (blocking_threads_.size() < options_.blocking_threads) {
    const std::size_t index = blocking_started_++;
    blocking_threads_.emplace_back([this, index]() noexcept { blocking_thread_body(index); });
  }
}

void Runtime::blocking_thread_body(std::size_t index) noexcept {
  platform::set_thread_name(fmt::format("{}-blk-{}", options_.name, index));
  current_runtime = this;
  std::unique_lock lock(blocking_mutex_);
  while (true) {
    if (blocking_stopped_) return;
    if (!blocking_jobs_.empty()) {
      auto job = std::move(blocking_jobs_.front());
      blocking_jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    ++blocking_idle_;
    const bool woken = blocking_wake_.wait_for(lock, options_.blocking_idle, [this] {
      return blocking_stopped_ || !blocking_jobs_.empty();
    });
    --blocking_idle_;
    if (!woken) {
      blocking_ended_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard lock(blocking_mutex_);
  return blocking_threads_.size() - blocking_ended_.size();
}

bool Runtime::on_runtime_thread() const { return current_runtime == this; }

void Runtime::check_may_block() const {
  if (on_runtime_thread()) {
    platform::panic("block_until_done called on a thread of the same runtime");
  }
}

void Runtime::shutdown() {
  if (on_runtime_thread()) platform::panic("Runtime::shutdown called on a runtime thread");
  std::call_once(shutdown_once_, [this] {
    work_.reset();
    io_.stop();
    std::vector<std::thread> blocking;
    {
      std::lock_guard lock(blocking_mutex_);
      blocking_stopped_ = true;
      blocking.swap(blocking_threads_);
      blocking_ended_.clear();
    }
    blocking_wake_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    for (auto& thread : blocking) thread.join();
    // Jobs that never ran go now: their senders tell the waiting coroutines.
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lock(blocking_mutex_);
      dropped.swap(blocking_jobs_);
    }
    dropped.clear();
    // Coroutines parked on the time source are destroyed now, while their executor exists.
    time_->release_waiters();
  });
}

}  // namespace kronvik::rt
