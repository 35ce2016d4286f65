/*
 * Checks a one-shot channel's send, drop and single hand-out, and how select_first races a channel
 * wait against a runtime sleep. ManualTime makes the sleep fire only when the test advances
 * virtual time, so which side wins is set by the test rather than by timing. The parameterised
 * table crosses when the sender acts (before the receiver waits, or from a non-runtime thread
 * while it waits) with whether it sends or drops. Other tests cover a destroyed end, reuse after a
 * lost race, a timer winning at exactly its deadline, a rethrown exception, and results told apart
 * by index when both sides share a type.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "test_support.hpp"

namespace kronvik::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;

enum class When { BeforeWait, WhileWaiting };
enum class How { Send, Drop };

struct OneShotCase {
  When when;
  How how;
};

class OneShotTable : public ::testing::TestWithParam<OneShotCase> {};

// The receiver waits inside select_first next to a manual timer; once the timer is
// registered, the receiver (started first on the same strand) is known to be suspended.
TEST_P(OneShotTable, DeliversValueOrDropped) {
  // Each run gets one OneShotCase from the four listed in INSTANTIATE_TEST_SUITE_P below.
  const auto [when, how] = GetParam();
  ManualTime time;
  auto [sender, receiver] = one_shot<std::string>();
  std::thread other;  // sends from a thread that is not the runtime's

  // Captures the sender by reference so the same object is used whether it runs here or on the
  // other thread.
  auto act = [&sender] {
    if (GetParam().how == How::Send) {
      EXPECT_TRUE(sender.send("podpis"));
    } else {
      sender.drop();
    }
  };
  // In the BeforeWait case the outcome is stored before the runtime even exists, so the receiver's
  // wait must finish at once.
  if (when == When::BeforeWait) act();

  std::optional<std::expected<std::string, Dropped>> got;
  std::atomic<bool> done = false;
  Runtime runtime({.workers = 2, .time = &time});
  runtime.spawn([](Runtime& rt, OneShotReceiver<std::string>& rx,
                   std::optional<std::expected<std::string, Dropped>>& out,
                   std::atomic<bool>& finished) -> asio::awaitable<void> {
    // The variant's index says which side finished first: 0 for the receiver, 1 for the one-hour
    // sleep, which cannot fire because virtual time never moves in this test.
    auto result = co_await select_first(rx.wait(), rt.sleep(1h));
    // Only a receiver win is stored; if the timer won, got stays empty and the check below fails.
    if (result.index() == 0) out = std::get<0>(std::move(result));
    finished = true;
  }(runtime, receiver, got, done));

  if (when == When::WhileWaiting) {
    // Acting only after the sleep's timer is registered ensures the WhileWaiting case meets a
    // suspended waiter instead of racing the coroutine's start.
    ASSERT_TRUE(time.wait_for_pending(1));
    // Joined at once; the point is that the wake-up comes from a thread the runtime does not own.
    other = std::thread(act);
    other.join();
  }
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_TRUE(got.has_value()) << "the timer must not win";
  if (how == How::Send) {
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, "podpis");
  } else {
    EXPECT_EQ(*got, std::unexpected(Dropped{}));
  }
  // No timer left pending shows the sleep was cancelled once the receiver won.
  EXPECT_EQ(time.pending(), 0u) << "the losing timer is cancelled";
}

INSTANTIATE_TEST_SUITE_P(Cases, OneShotTable,
                         ::testing::Values(OneShotCase{When::BeforeWait, How::Send},
                                           OneShotCase{When::BeforeWait, How::Drop},
                                           OneShotCase{When::WhileWaiting, How::Send},
                                           OneShotCase{When::WhileWaiting, How::Drop}));

TEST(OneShot, SenderDestroyedCountsAsDroppedAndSendToGoneReceiverFails) {
  Runtime runtime({.workers = 2});
  {
    auto [sender, receiver] = one_shot<int>();
    { auto gone = std::move(sender); }
    // The moved-to sender is destroyed at the end of its inner block without sending, which the
    // receiver sees as Dropped.
    EXPECT_EQ(runtime.block_until_done(receiver.wait()), std::unexpected(Dropped{}));
  }
  {
    auto [sender, receiver] = one_shot<int>();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));
  }
  {
    // Without a type argument the channel carries no value, so send takes no argument.
    auto [sender, receiver] = one_shot();  // a bare signal, as a cancel request
    EXPECT_TRUE(sender.send());
    EXPECT_FALSE(sender.send()) << "one shot only";
    EXPECT_TRUE(runtime.block_until_done(receiver.wait()).has_value());
    // The stored signal was taken by the first wait, so a second wait finds nothing and reports
    // Dropped.
    EXPECT_EQ(runtime.block_until_done(receiver.wait()), std::unexpected(Dropped{}))
        << "the value is handed out once";
  }
}

TEST(Select, TimerWinsOnlyWhenVirtualTimeReachesIt) {
  ManualTime time;
  auto [sender, receiver] = one_shot<int>();
  std::atomic<int> winner = -1;
  std::atomic<bool> done = false;
  const auto start = time.now();
  std::atomic<TimeSource::Duration::rep> waited = 0;

  Runtime runtime({.workers = 2, .time = &time});
  runtime.spawn([](Runtime& rt, OneShotReceiver<int>& rx, std::atomic<int>& win,
                   std::atomic<TimeSource::Duration::rep>& elapsed, TimeSource::TimePoint begin,
                   std::atomic<bool>& finished) -> asio::awaitable<void> {
    auto result = co_await select_first(rx.wait(), rt.sleep(300s));
    win = static_cast<int>(result.index());
    elapsed = (rt.now() - begin).count();
    finished = true;
  }(runtime, receiver, winner, waited, start, done));

  ASSERT_TRUE(time.wait_for_pending(1));
  // At 299 s the 300 s sleep must still hold; the real 20 ms pause below gives a worker the chance
  // to wake too early.
  time.advance(299s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done) << "woke before its deadline";
  // This brings virtual time to exactly 300 s, the sleep's deadline.
  time.advance(1s);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(winner, 1);
  // Only the test moves virtual time, so the elapsed time is exactly 299 s plus 1 s.
  EXPECT_EQ(TimeSource::Duration(waited.load()), 300s);

  // The cancelled wait did not consume the signal: a later send reaches the next wait.
  EXPECT_TRUE(sender.send(7));
  // The receiver lost the race but is still usable: the later wait gets the value, compared here
  // as an expected holding 7.
  EXPECT_EQ(runtime.block_until_done(receiver.wait()), 7);
}

TEST(Select, RethrowsTheWinnersExceptionAndKeepsDuplicateTypesApart) {
  auto fails = []() -> asio::awaitable<int> {
    throw std::runtime_error("zepsute");
    // The co_return makes the lambda a coroutine, so the throw happens when select_first runs it,
    // not when fails() is called.
    co_return 0;
  };
  auto never = [](Runtime& rt) -> asio::awaitable<int> {
    co_await rt.sleep(1h);
    co_return 1;
  };
  auto value = [](int v) -> asio::awaitable<int> { co_return v; };

  Runtime runtime({.workers = 2});
  // No ManualTime here, so the other side would need an hour of real time; the exception finishes
  // first and select_first rethrows it.
  EXPECT_THROW(runtime.block_until_done(select_first(fails(), never(runtime))), std::runtime_error);
  auto result = runtime.block_until_done(select_first(never(runtime), value(5)));
  // Both sides return int, so the winner is found by index and std::get<1>, not by type.
  ASSERT_EQ(result.index(), 1u);
  EXPECT_EQ(std::get<1>(result), 5);
}

}  // namespace
}  // namespace kronvik::rt
