#include "runtime/fair_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "test_support.hpp"

namespace kronvik::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;

// Gives other coroutines a chance to run, possibly on another worker.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(FairMutex, WaitersAcquireInArrivalOrderAcrossWorkers) {
  FairMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> finished = 0;
  constexpr int TASKS = 40;

  Runtime runtime({.workers = 4});
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  for (int i = 0; i < TASKS; ++i) {
    runtime.spawn([](FairMutex& m, std::mutex& om, std::vector<int>& o, std::atomic<int>& done,
                     int id) -> asio::awaitable<void> {
      auto guard = co_await m.lock();
      {
        std::lock_guard lock(om);
        o.push_back(id);
      }
      co_await yield();  // hold it across a suspension
      ++done;
    }(mutex, order_mutex, order, finished, i));
    // The next task is only started once this one stands in line.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }

  holder->unlock();
  // Ownership went straight to the first in line: nobody can barge in. The lock can only be
  // free here when every waiter has already had its turn (a fast runtime may get there).
  {
    auto barged = mutex.try_lock();
    EXPECT_TRUE(!barged || finished == TASKS);
  }
  ASSERT_TRUE(eventually([&] { return finished == TASKS; }));

  std::vector<int> expected(TASKS);
  for (int i = 0; i < TASKS; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(FairMutex, ExcludesUnderContention) {
  Guarded<int> counter(0);
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> finished = 0;
  constexpr int TASKS = 16;
  constexpr int ROUNDS = 200;

  Runtime runtime({.workers = 4});
  for (int t = 0; t < TASKS; ++t) {
    runtime.spawn([](Guarded<int>& c, std::atomic<int>& in, std::atomic<int>& over,
                     std::atomic<int>& done) -> asio::awaitable<void> {
      for (int r = 0; r < ROUNDS; ++r) {
        auto value = co_await c.lock();
        if (in.fetch_add(1) != 0) ++over;
        const int seen = *value;
        co_await yield();
        *value = seen + 1;  // lost updates would show in the total
        in.fetch_sub(1);
      }
      ++done;
    }(counter, inside, overlaps, finished));
  }
  ASSERT_TRUE(eventually([&] { return finished == TASKS; }, 20s));
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(*runtime.block_until_done(counter.lock()), TASKS * ROUNDS);
}

TEST(FairMutex, CancelledWaiterLeavesTheLineWithoutTheLock) {
  ManualTime time;
  FairMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  std::atomic<int> outcome = -1;
  Runtime runtime({.workers = 2, .time = &time});
  runtime.spawn([](Runtime& rt, FairMutex& m, std::atomic<int>& out) -> asio::awaitable<void> {
    auto result = co_await select_first(m.lock(), rt.sleep(5s));
    out = static_cast<int>(result.index());
  }(runtime, mutex, outcome));
  ASSERT_TRUE(time.wait_for_pending(1));
  ASSERT_EQ(mutex.waiting(), 1u);

  time.advance(5s);
  ASSERT_TRUE(eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(mutex.waiting(), 0u);

  // The lock is not lost to the cancelled waiter: the next one gets it on release.
  std::atomic<bool> second = false;
  runtime.spawn([](FairMutex& m, std::atomic<bool>& got) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    got = true;
  }(mutex, second));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  holder->unlock();
  EXPECT_TRUE(eventually([&] { return second.load(); }));
  EXPECT_TRUE(eventually([&] { return mutex.try_lock().has_value(); }));
}

}  // namespace
}  // namespace kronvik::rt
