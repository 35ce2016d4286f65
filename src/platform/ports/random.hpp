#pragma once
// Secure random bytes from the operating system. A failing source is fatal: nothing that
// needs these bytes (PKCE verifiers, state, run ids, keys) may go on without them.
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace kronvik::platform {

// Fills the buffer; panics with "systemowy generator liczb losowych niedostępny: {error}"
// when the system cannot deliver.
void random_bytes(std::span<std::byte> out);

// Seam for code whose tests need fixed bytes.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::byte> out) = 0;
};

// The system source (random_bytes).
RandomSource& system_random();

// Test source: hands out the given bytes in order, starting again at the beginning when they
// run out (a single zero byte when given none).
class SequenceRandom : public RandomSource {
 public:
  explicit SequenceRandom(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {
    if (bytes_.empty()) bytes_.push_back(std::byte{0});
  }
  void fill(std::span<std::byte> out) override {
    std::lock_guard lock(mutex_);
    for (auto& b : out) {
      b = bytes_[next_];
      next_ = (next_ + 1) % bytes_.size();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::byte> bytes_;
  std::size_t next_ = 0;
};

}  // namespace kronvik::platform
