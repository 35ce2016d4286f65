#pragma once
// Helpers shared by the runtime tests.
#include <atomic>
#include <chrono>
#include <thread>

namespace kronvik::rt::testing {

// Waits (really) until the predicate holds; false after the timeout.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace kronvik::rt::testing
