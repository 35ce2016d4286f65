// Preloaded into the real program by crash_record_test.py, never installed. Its constructor
// starts a thread that none of the program's code ever ran on, as a GLib, GIO or WebKit worker
// is, and, once the file named by KRONVIK_TEST_CRASH_TRIGGER exists, fails there in the way
// KRONVIK_TEST_CRASH names:
//
//   corrupt-heap   overwrites the size of its heap arena's top chunk and allocates: glibc aborts
//                  with "malloc(): corrupted top size" while this thread holds the arena's lock
//   g-error        g_error(): GLib ends a fatal record with a breakpoint (SIGTRAP)
//   g-critical     g_critical(), fatal under G_DEBUG=fatal-criticals: the same breakpoint
//   segv           a write through a null pointer, with the heap free
#include <glib.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Plain arrays: a std::string here could be initialised again after the constructor ran.
char g_mode[32];
char g_trigger[4096];

// Stays in a large bin's size range, above tcache and fast bins: the first one is split from
// the arena's top, so the top chunk's header follows it directly.
constexpr std::size_t BLOCK = 96 * 1024;

[[noreturn]] void corrupt_heap() {
  auto* block = static_cast<char*>(std::malloc(BLOCK));
  // The next chunk's size field sits right after the block's usable bytes.
  auto* top_size = reinterpret_cast<std::size_t*>(block + malloc_usable_size(block));
  *top_size = (SIZE_MAX >> 4) | 1;  // larger than the arena: PREV_INUSE kept
  // Ever larger requests: the first that no free chunk fits is cut from the top, where glibc
  // finds the size and aborts.
  for (std::size_t size = BLOCK;; size *= 2) {
    void* volatile more = std::malloc(size);
    (void)more;
  }
}

void* fail_when_triggered(void*) {
  // The program starts in a few seconds; far beyond that the test has given up anyway.
  for (int i = 0; i < 6000 && ::access(g_trigger, F_OK) != 0; ++i) ::usleep(20 * 1000);
  const std::string_view mode = g_mode;
  if (mode == "corrupt-heap") corrupt_heap();
  if (mode == "g-error") g_error("foreign thread: g_error on request");
  if (mode == "g-critical") g_critical("foreign thread: g_critical on request");
  if (mode == "segv") {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  return nullptr;
}

__attribute__((constructor)) void start_foreign_thread() {
  const char* mode = std::getenv("KRONVIK_TEST_CRASH");
  const char* trigger = std::getenv("KRONVIK_TEST_CRASH_TRIGGER");
  if (mode == nullptr || trigger == nullptr || std::strlen(mode) >= sizeof g_mode ||
      std::strlen(trigger) >= sizeof g_trigger)
    return;
  std::strcpy(g_mode, mode);
  std::strcpy(g_trigger, trigger);
  // Only this process: the program's children (the web processes, a browser) start clean.
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("KRONVIK_TEST_CRASH");
  ::unsetenv("KRONVIK_TEST_CRASH_TRIGGER");
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, fail_when_triggered, nullptr) == 0)
    ::pthread_detach(thread);
}

}  // namespace
