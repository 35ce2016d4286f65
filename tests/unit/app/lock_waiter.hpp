#pragma once
// A second start on a thread of its own that takes the start lock, for the tests that show
// who waits for whom.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/upgrade.hpp"

namespace kronvik::testing_support {

// Takes the lock of the data folder, then runs `then` while it holds it. It waits far longer
// than a start would, so that only the order of the two shows, not the bound.
class LockWaiter {
 public:
  explicit LockWaiter(const std::filesystem::path& data_dir, std::function<void()> then = {})
      : thread_([this, data_dir, then = std::move(then)] {
          trying = true;
          lock = lock_start(data_dir, std::chrono::minutes(2));
          if (then) then();
          got = true;
        }) {}
  ~LockWaiter() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Returns once it has been trying for the lock for a while (many of the lock's polls), or
  // is done, whichever comes first.
  void wait_until_blocked_or_done() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!trying) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the thread never started";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 60 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  platform::FileLock lock;
  std::atomic<bool> trying{false};
  std::atomic<bool> got{false};

 private:
  std::thread thread_;
};

}  // namespace kronvik::testing_support
