/*
 * Fills buffers from the kernel's getrandom and offers that as the RandomSource returned by
 * system_random. That is one shared instance whose fill just calls random_bytes.
 */
#include "platform/ports/random.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/ports/panic.hpp"

namespace kronvik::platform {

namespace {
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::byte> out) override { random_bytes(out); }
};
}  // namespace

void random_bytes(std::span<std::byte> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Large requests may come back short, and a signal may interrupt the wait for entropy.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // errno is saved before strerror and formatting can change it; any error other than EINTR
      // ends the program through panic.
      const int error = errno;
      panic(fmt::format("systemowy generator liczb losowych niedostępny: {} (os error {})",
                        std::strerror(error), error));
    }
    filled += static_cast<std::size_t>(got);
  }
}

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace kronvik::platform
