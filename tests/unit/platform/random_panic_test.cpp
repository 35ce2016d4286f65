/*
 * Tests the random-byte source, the scripted SequenceRandom, panics and thread names. Random bytes
 * are checked for complete filling at several sizes and for a roughly even spread of values, and
 * SequenceRandom must cycle through its bytes. A death test installs a terminate handler that
 * rethrows the exception in flight, showing that a panic reaches termination even through a
 * catch-all. Thread names are set on a worker thread, so the full name and the system's truncated
 * copy can be compared, along with the main-thread check.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/ports/panic.hpp"
#include "platform/ports/random.hpp"

namespace kronvik::platform {
namespace {

TEST(Random, FillsBuffersOfAnySizeWithUnbiasedBytes) {
  for (std::size_t size : {0u, 1u, 32u, 4096u, 300000u}) {
    std::vector<std::byte> buffer(size, std::byte{0});
    random_bytes(buffer);
    if (size >= 32) {
      // 32 zero bytes in a row would mean the buffer (or its tail) was not filled.
      for (std::size_t i = 0; i + 32 <= size; i += 32) {
        bool all_zero = true;
        for (std::size_t k = i; k < i + 32; ++k) all_zero = all_zero && buffer[k] == std::byte{0};
        ASSERT_FALSE(all_zero) << "size " << size << " at " << i;
      }
    }
  }

  // Every byte value about equally often: 256 samples expected each, sd 16.
  std::vector<std::byte> sample(65536);
  random_bytes(sample);
  std::array<int, 256> counts{};
  for (auto b : sample) ++counts[static_cast<unsigned char>(b)];
  for (int value = 0; value < 256; ++value) {
    // The bounds lie 106 and 114 below and above 256, about 6.6 and 7.1 standard deviations of 16,
    // so a fair source practically never fails them.
    EXPECT_GT(counts[value], 150) << value;
    EXPECT_LT(counts[value], 370) << value;
  }
}

TEST(Random, SequenceSourceRepeatsItsBytes) {
  SequenceRandom source({std::byte{1}, std::byte{2}, std::byte{3}});
  std::array<std::byte, 5> out{};
  // Five bytes drawn from a three-byte sequence wrap around: 1, 2, 3, then 1, 2 again.
  source.fill(out);
  EXPECT_EQ(out, (std::array<std::byte, 5>{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{1},
                                           std::byte{2}}));
}

// Terminate handler: rethrows the current exception to tell a Panic from anything else, prints it
// in the form the death test's pattern matches, then aborts.
[[noreturn]] void report_panic() {
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const Panic& p) {
    std::fprintf(stderr, "panic in flight: %s at line %u\n", p.what(),
                 static_cast<unsigned>(p.where().line()));
  } catch (...) {
    std::fprintf(stderr, "something else\n");
  }
  std::abort();
}

TEST(PanicDeathTest, ReachesTerminateWithThePanicInFlightPastCatchAll) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // If the catch-all swallowed the panic, the child would print "swallowed" and exit with 0, and
  // the expected stderr line would never appear.
  EXPECT_DEATH(
      {
        std::set_terminate(report_panic);
        try {
          panic("nie można utworzyć klienta HTTP: brak pamięci");
        } catch (...) {
          // A catch-all on the way must not swallow a panic.
          std::fprintf(stderr, "swallowed\n");
        }
        std::exit(0);
      },
      "panic in flight: nie można utworzyć klienta HTTP: brak pamięci at line [0-9]+");
}

TEST(ThreadNames, FullNameKeptWhileTheSystemGetsFifteenBytes) {
  std::string full, system_name;
  bool main_here = true;
  std::thread worker([&] {
    // "ż" is two bytes and straddles the 15-byte limit; the cut must not split it.
    set_thread_name("kronvik-kontekżółw");
    full = current_thread_name();
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    system_name = buffer;
    main_here = is_main_thread();
  });
  worker.join();
  EXPECT_EQ(full, "kronvik-kontekżółw");
  // The result is 14 bytes, because keeping the first byte of the two-byte "ż" to fill the 15-byte
  // limit would split it, so the whole character is dropped.
  EXPECT_EQ(system_name, "kronvik-kontek");
  EXPECT_FALSE(main_here);
  EXPECT_TRUE(is_main_thread());
  EXPECT_EQ(current_thread_name(), "") << "names are per thread";
}

}  // namespace
}  // namespace kronvik::platform
