/*
 * Checks Runtime's task, blocking-pool and shutdown behaviour. block_until_done is used from
 * outside the runtime to get a result or a rethrown exception, and run_blocking sends functions to
 * a separate pool so the async workers stay free. The pool's threads carry the runtime's name with
 * a "-blk-" part, start only when jobs arrive, never exceed blocking_threads, and end after
 * blocking_idle. Shutdown waits for a running blocking job, drops queued ones and cancels
 * suspended tasks. Death tests install report_terminate so an exception escaping a task, or
 * block_until_done called on the runtime's own thread, shows up in the terminate output they
 * match.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/ports/panic.hpp"
#include "test_support.hpp"

namespace kronvik::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;

TEST(Runtime, BlockUntilDoneFromAForeignThreadGivesResultOrException) {
  auto answer = [](Runtime& rt) -> asio::awaitable<std::string> {
    co_await rt.sleep(1ms);
    co_return std::string("gotowe");
  };
  auto failing = []() -> asio::awaitable<void> {
    throw std::invalid_argument("zły argument");
    // The co_return makes this a coroutine, so the exception surfaces through block_until_done and
    // not at the call.
    co_return;
  };
  std::string result;
  bool threw = false;
  Runtime runtime({.workers = 2});
  // A thread the runtime does not own may block on it; the death test at the end shows the
  // opposite case.
  std::thread foreign([&] {
    EXPECT_FALSE(runtime.on_runtime_thread());
    result = runtime.block_until_done(answer(runtime));
    try {
      runtime.block_until_done(failing());
    } catch (const std::invalid_argument&) {
      threw = true;
    }
  });
  foreign.join();
  EXPECT_EQ(result, "gotowe");
  EXPECT_TRUE(threw);
}

TEST(Runtime, RunBlockingUsesThePoolAndLeavesWorkersFree) {
  // One worker only: if the blocking function held it, the task that releases the function
  // could never run.
  std::promise<void> release;
  // A shared_future can be copied into the blocking function while the promise stays here.
  auto released = release.get_future().share();

  auto body = [](Runtime& rt, std::shared_future<void> gate,
                 std::promise<void>& opener) -> asio::awaitable<std::string> {
    // The spawned task opens the gate; with a single worker it can only run if run_blocking freed
    // that worker while the blocking function waits.
    rt.spawn([](std::promise<void>& p) -> asio::awaitable<void> {
      p.set_value();
      co_return;
    }(opener));
    // Named first: g++ 12 destroys the captures of a lambda written inside co_await twice.
    auto wait_for_gate = [gate] {
      gate.wait();
      return platform::current_thread_name();
    };
    co_return co_await rt.run_blocking(std::move(wait_for_gate));
  };
  Runtime runtime({.workers = 1, .blocking_threads = 2, .name = "t"});
  // With .name = "t" the blocking thread's name begins with "t-blk-"; rfind(..., 0) == 0 tests for
  // that prefix.
  EXPECT_EQ(runtime.block_until_done(body(runtime, released, release)).rfind("t-blk-", 0), 0u);

  auto failing = [](Runtime& rt) -> asio::awaitable<int> {
    // Thrown on a blocking thread, the exception comes back at the co_await and then out of
    // block_until_done with its message intact.
    co_return co_await rt.run_blocking([]() -> int { throw std::runtime_error("dysk pełny"); });
  };
  try {
    runtime.block_until_done(failing(runtime));
    ADD_FAILURE() << "expected the blocking function's exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "dysk pełny");
  }
}

TEST(Runtime, BlockingPoolStartsThreadsOnDemandUpToItsLimitAndEndsIdleOnes) {
  Runtime runtime({.workers = 1, .blocking_threads = 3, .blocking_idle = 100ms});
  EXPECT_EQ(runtime.blocking_thread_count(), 0u) << "no blocking thread before any job";

  // Five jobs held at one gate: three run at once, the other two wait for a free thread.
  std::atomic<int> running = 0, most = 0, done = 0;
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto job = [&, gate] {
    const int now = ++running;
    // Raises most to now if now is larger: on failure compare_exchange_weak reloads seen, and the
    // loop ends once now <= seen or the swap succeeds, e.g. most 2 and now 3 leaves 3.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    gate.wait();
    --running;
    ++done;
  };
  std::thread waiter([&] {
    // The gate opens only once three jobs run at the same time, so a pool allowed a fourth thread
    // would show it in most.
    EXPECT_TRUE(eventually([&] { return running == 3; }));
    EXPECT_EQ(runtime.blocking_thread_count(), 3u);
    release.set_value();
  });
  for (int i = 0; i < 5; ++i) {
    runtime.spawn([](Runtime& rt, std::function<void()> fn) -> asio::awaitable<void> {
      co_await rt.run_blocking(std::move(fn));
    }(runtime, job));
  }
  waiter.join();
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  // A peak of 3 out of 5 jobs shows the last two queued for a free thread.
  EXPECT_EQ(most, 3);

  // Idle threads end; a later job starts one again.
  EXPECT_TRUE(eventually([&] { return runtime.blocking_thread_count() == 0; }));
  auto one = [](Runtime& rt) -> asio::awaitable<std::string> {
    auto name = [] { return platform::current_thread_name(); };
    co_return co_await rt.run_blocking(std::move(name));
  };
  // Without a .name option the prefix seen is "rt-blk-".
  EXPECT_EQ(runtime.block_until_done(one(runtime)).rfind("rt-blk-", 0), 0u);
}

TEST(Runtime, ShutdownWaitsForTheRunningBlockingJobAndDropsTheQueuedOnes) {
  // One blocking thread, so the second job has to queue behind the first.
  Runtime runtime({.workers = 1, .blocking_threads = 1});
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> started = false, finished = false, queued_ran = false;
  runtime.spawn([](Runtime& rt, std::shared_future<void> g, std::atomic<bool>& s,
                   std::atomic<bool>& f) -> asio::awaitable<void> {
    auto hold = [g, &s, &f] {
      s = true;
      g.wait();
      f = true;
    };
    co_await rt.run_blocking(std::move(hold));
  }(runtime, gate, started, finished));
  // The second job is queued only after the first holds the sole blocking thread.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  runtime.spawn([](Runtime& rt, std::atomic<bool>& ran) -> asio::awaitable<void> {
    auto mark = [&ran] { ran = true; };
    co_await rt.run_blocking(std::move(mark));
  }(runtime, queued_ran));
  std::thread releaser([&] {
    // Opens the gate only after shutdown has started, so shutdown has to wait for the running job.
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  runtime.shutdown();
  releaser.join();
  EXPECT_TRUE(finished) << "shutdown returned while a blocking job still ran";
  EXPECT_FALSE(queued_ran) << "a job queued behind the only thread ran after shutdown";
}

TEST(Runtime, ManualTimeRunsAWholeRetryPlanInstantly) {
  ManualTime time;
  const std::vector<int> plan{10, 10, 10, 10, 10, 30, 30, 30, 30};
  std::vector<std::chrono::seconds> woke_at;
  std::atomic<bool> done = false;
  const auto start = time.now();

  Runtime runtime({.workers = 2, .time = &time});
  runtime.spawn([](Runtime& rt, const std::vector<int>& pauses,
                   std::vector<std::chrono::seconds>& at, TimeSource::TimePoint begin,
                   std::atomic<bool>& finished) -> asio::awaitable<void> {
    for (int pause : pauses) {
      co_await rt.sleep(std::chrono::seconds(pause));
      at.push_back(std::chrono::duration_cast<std::chrono::seconds>(rt.now() - begin));
    }
    finished = true;
  }(runtime, plan, woke_at, start, done));

  const auto real_start = std::chrono::steady_clock::now();
  // Waits up to 50 ms of real time for a timer, then jumps virtual time to it, so each sleep of
  // the plan ends at once.
  while (!done) {
    if (time.wait_for_pending(1, 50ms)) time.advance_to_next();
  }
  const auto real_elapsed = std::chrono::steady_clock::now() - real_start;

  std::vector<std::chrono::seconds> expected;
  std::chrono::seconds total{0};
  // The expected wake times are running totals: 10, 20, 30, 40, 50, 80, 110, 140, 170 seconds.
  for (int pause : plan) expected.push_back(total += std::chrono::seconds(pause));
  EXPECT_EQ(woke_at, expected);
  EXPECT_EQ(total, 170s);
  EXPECT_EQ(time.clock().monotonic_now() - start, 170s) << "the Clock port sees the same time";
  EXPECT_LT(real_elapsed, 60s);  // the 170 s plan ran on the fake clock
}

TEST(Runtime, ShutdownWithSuspendedTasksIsClean) {
  ManualTime time;
  auto [sender, receiver] = one_shot<int>();
  {
    Runtime runtime({.workers = 2, .time = &time});
    runtime.spawn([](Runtime& rt) -> asio::awaitable<void> { co_await rt.sleep(1h); }(runtime));
    runtime.spawn([](OneShotReceiver<int> rx) -> asio::awaitable<void> {
      co_await rx.wait();
    }(std::move(receiver)));
    // Only the sleep registers a timer; the receiver's wait does not.
    ASSERT_TRUE(time.wait_for_pending(1));
    runtime.shutdown();
    runtime.shutdown();  // idempotent
    // Shutdown removed the sleeping task's timer.
    EXPECT_EQ(time.pending(), 0u);
  }
  // The receiver went with its task.
  EXPECT_FALSE(sender.send(1));
}

// The terminate handler stands in for the log's panic hook: it must see the exception.
[[noreturn]] void report_terminate() {
  // current_exception is non-null only when terminate was reached with an exception in flight.
  if (auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "terminate with: %s\n", e.what());
    }
  } else {
    std::fprintf(stderr, "terminate without exception\n");
  }
  // Aborting gives the death test the abnormal exit it expects.
  std::abort();
}

TEST(RuntimeDeathTest, ExceptionEscapingATaskReachesTerminateInFlight) {
  // The threadsafe style runs the death statement in a freshly started process, which matters
  // because the runtime starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::set_terminate(report_terminate);
        Runtime runtime({.workers = 2});
        runtime.spawn([]() -> asio::awaitable<void> {
          // Nothing in the task catches this, so it reaches terminate and report_terminate prints
          // its message.
          throw std::logic_error("niespodziewany stan");
          co_return;
        }());
        std::this_thread::sleep_for(10s);
      },
      "terminate with: niespodziewany stan");
}

TEST(RuntimeDeathTest, BlockingOnItsOwnThreadIsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::set_terminate(report_terminate);
        Runtime runtime({.workers = 1});
        runtime.spawn([](Runtime& rt) -> asio::awaitable<void> {
          // Called from inside a task on the runtime's only worker, where the runtime reports it
          // as a panic.
          rt.block_until_done([]() -> asio::awaitable<void> { co_return; }());
          co_return;
        }(runtime));
        std::this_thread::sleep_for(10s);
      },
      "terminate with: block_until_done called on a thread of the same runtime");
}

}  // namespace
}  // namespace kronvik::rt
