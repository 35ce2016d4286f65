#pragma once
// A second start on a thread of its own that takes the start lock, for the tests that show
// who waits for whom.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "app/upgrade.hpp"

namespace kronvik::testing_support {

// Whether this process waits for a file lock ("->" lines of /proc/locks name the waiter).
inline bool this_process_waits_for_a_lock() {
  std::ifstream locks("/proc/locks");
  const std::string pid = std::to_string(::getpid());
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, owner;
    fields >> number >> arrow >> kind >> mode >> access >> owner;
    if (arrow == "->" && owner == pid) return true;
  }
  return false;
}

// Takes the lock of the data folder, then runs `then` while it holds it.
class LockWaiter {
 public:
  explicit LockWaiter(const std::filesystem::path& data_dir, std::function<void()> then = {})
      : thread_([this, data_dir, then = std::move(then)] {
          lock = lock_start(data_dir);
          if (then) then();
          got = true;
        }) {}
  ~LockWaiter() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Returns once it waits for the lock or is done, whichever comes first.
  void wait_until_blocked_or_done() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!got && !this_process_waits_for_a_lock()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither waits nor has the lock";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  platform::FileLock lock;
  std::atomic<bool> got{false};

 private:
  std::thread thread_;
};

}  // namespace kronvik::testing_support
