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
  const std::size_t blocking = std::max<std::size_t>(options_.blocking_threads, 1);
  threads_.reserve(worker_count_ + blocking);
  // Thread bodies are noexcept: an exception out of a handler ends the process with the
  // exception in flight.
  for (std::size_t i = 0; i < worker_count_; ++i) {
    threads_.emplace_back([this, i]() noexcept {
      platform::set_thread_name(fmt::format("{}-{}", options_.name, i));
      current_runtime = this;
      io_.run();
    });
  }
  for (std::size_t i = 0; i < blocking; ++i) {
    threads_.emplace_back([this, i]() noexcept {
      platform::set_thread_name(fmt::format("{}-blk-{}", options_.name, i));
      current_runtime = this;
      blocking_.attach();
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
  asio::post(blocking_, std::move(job));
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
    blocking_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // Coroutines parked on the time source are destroyed now, while their executor exists.
    time_->release_waiters();
  });
}

}  // namespace kronvik::rt
