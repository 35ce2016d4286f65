#pragma once
// The async runtime: one io_context run by a few worker threads for coroutines and sockets,
// and a separate pool of threads for blocking work (HTTP requests, files, the secret store,
// child processes). The pool starts a thread only when a job finds none free, and a thread
// that has had no job for a while ends, so a process at rest holds no blocking threads.
//
// Tasks. spawn() starts a detached coroutine on its own strand: the pieces of one task (also
// the branches of a select_first inside it) never run on two threads at once, while different
// tasks run in parallel on the workers. Start tasks through spawn() rather than co_spawn with
// asio::detached, which would swallow exceptions.
//
// Fatal failures. An exception that escapes a spawned task, or a handler run by a worker or
// blocking thread, ends the process: it is rethrown inside a noexcept function, so
// std::terminate runs with the exception in flight and the installed terminate handler (the
// log's panic hook) can record it. platform::panic() takes the same path at once.
// run_blocking() and block_until_done() are different: they hand the exception to the caller.
//
// Lifetimes. Objects that tasks use must outlive the runtime's threads: shut the runtime down
// (or destroy it) before them. Coroutines still parked on a fair mutex, one-shot or manual timer
// when the runtime goes away are destroyed without being resumed.
//
// Compiler note (g++ 12): an aggregate or a capturing lambda created inside a co_await
// expression has its members destroyed twice. Name it first:
//   auto job = [path] { return read(path); };       // not: co_await rt.run_blocking([path] {...})
//   auto text = co_await rt.run_blocking(std::move(job));
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/one_shot.hpp"
#include "runtime/time.hpp"

namespace kronvik::rt {

namespace asio = boost::asio;

struct RuntimeOptions {
  // Worker threads for coroutines; 0 picks the hardware's threads kept within 2..4. Two
  // carry a tray client's few tasks, also while one waits for the main loop.
  std::size_t workers = 2;
  // Most threads of the blocking pool; they are started as jobs need them.
  std::size_t blocking_threads = 8;
  // A blocking thread without a job for this long ends.
  std::chrono::milliseconds blocking_idle = std::chrono::seconds(30);
  // Time for sleep(); nullptr is the real steady clock. Must outlive the runtime.
  TimeSource* time = nullptr;
  // Thread names are "{name}-N" for workers and "{name}-blk-N" for the blocking pool.
  std::string name = "rt";
};

// A blocking function that never ran because the runtime was shut down first.
class TaskCancelled : public std::runtime_error {
 public:
  TaskCancelled() : std::runtime_error("task was cancelled") {}
};

namespace detail {
// Rethrows inside a noexcept frame: std::terminate with the exception in flight.
[[noreturn]] void fatal_exception(std::exception_ptr error) noexcept;

template <class R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};
}  // namespace detail

class Runtime {
 public:
  using Executor = asio::io_context::executor_type;
  using TimePoint = TimeSource::TimePoint;
  using Duration = TimeSource::Duration;

  explicit Runtime(RuntimeOptions options = {});
  // Shuts down.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's executor, for sockets and asio timers (e.g. tcp::acceptor).
  Executor executor() noexcept { return io_.get_executor(); }
  // A new strand on the workers; every spawned task runs on its own.
  asio::strand<Executor> make_strand() { return asio::make_strand(io_); }

  // spawn_task: starts a detached task. An exception escaping it is fatal (see above).
  void spawn(asio::awaitable<void> task);

  // block_until_done: runs the task on the runtime and blocks the calling thread (which must
  // not be one of the runtime's own) until it is done; gives its result or rethrows its
  // exception. Throws std::future_error (broken_promise) when the runtime is shut down first.
  template <class T>
  T block_until_done(asio::awaitable<T> task);

  // Runs fn() on the blocking pool and resumes the calling coroutine with its result; an
  // exception of fn reaches the caller. When the waiting coroutine is cancelled, fn still runs
  // to its end and its result is dropped. Throws TaskCancelled when the runtime is shut down
  // before fn ran.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

  // timer_wait, on the runtime's time source.
  asio::awaitable<void> sleep(Duration d) { return time_->sleep(d); }
  asio::awaitable<void> sleep_until(TimePoint t) { return time_->wait_until(t); }
  TimePoint now() const { return time_->now(); }
  TimeSource& time() { return *time_; }

  // Stops the workers and the blocking pool and joins their threads. Suspended tasks are
  // destroyed without being resumed. Idempotent; must not be called from a runtime thread.
  void shutdown();

  // True on a worker or blocking thread of this runtime.
  bool on_runtime_thread() const;
  std::size_t worker_count() const { return worker_count_; }
  // Blocking threads alive now (busy or waiting for a job).
  std::size_t blocking_thread_count() const;

 private:
  void post_blocking(std::move_only_function<void()> job);
  void check_may_block() const;
  void blocking_thread_body(std::size_t index) noexcept;

  RuntimeOptions options_;
  TimeSource* time_;
  std::size_t worker_count_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<Executor>> work_;
  std::vector<std::thread> threads_;  // the workers
  std::once_flag shutdown_once_;

  // The blocking pool.
  mutable std::mutex blocking_mutex_;
  std::condition_variable blocking_wake_;
  std::deque<std::move_only_function<void()>> blocking_jobs_;
  std::vector<std::thread> blocking_threads_;
  std::vector<std::thread::id> blocking_ended_;  // ended on idle, not yet joined
  std::size_t blocking_idle_ = 0;
  std::size_t blocking_started_ = 0;
  bool blocking_stopped_ = false;
};

template <class T>
T Runtime::block_until_done(asio::awaitable<T> task) {
  check_may_block();
  std::promise<T> promise;
  auto future = promise.get_future();
  auto body = [](asio::awaitable<T> task, std::promise<T> promise) -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise.set_value();
      } else {
        promise.set_value(co_await std::move(task));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  };
  asio::co_spawn(make_strand(), body(std::move(task), std::move(promise)), asio::detached);
  return future.get();
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto [sender, receiver] = one_shot<detail::BlockingOutcome<R>>();
  post_blocking([fn = std::move(fn), sender = std::move(sender)]() mutable {
    detail::BlockingOutcome<R> outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        outcome.value.emplace();
      } else {
        outcome.value.emplace(fn());
      }
    } catch (...) {
      outcome.error = std::current_exception();
    }
    sender.send(std::move(outcome));
  });
  auto received = co_await receiver.wait();
  if (!received) throw TaskCancelled();
  if (received->error) std::rethrow_exception(received->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*received->value);
}

}  // namespace kronvik::rt
