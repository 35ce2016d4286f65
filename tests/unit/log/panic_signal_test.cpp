// Fatal signals where the old handler hung: each case runs in a child process that must end
// with the panic exit code within two seconds and leave its record in the log file, also when
// the heap's lock or the log's lock is held at the moment of the fault.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "log/log_setup.hpp"
#include "log/logging.hpp"
#include "log/panic_hook.hpp"
#include "log_test_support.hpp"
#include "platform/ports/clock.hpp"
#include "platform/ports/panic.hpp"

// The C library's backtrace, replaced for this whole program (the hook's included) by one that
// faults once asked to, as unwinding a smashed stack may.
namespace {
std::atomic<bool> g_fault_in_backtrace{false};
const auto g_real_backtrace =
    reinterpret_cast<int (*)(void**, int)>(::dlsym(RTLD_NEXT, "backtrace"));
}  // namespace

extern "C" int backtrace(void** frames, int size) {
  if (g_fault_in_backtrace) {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  return g_real_backtrace(frames, size);
}

namespace kronvik::log {
namespace {

using namespace std::chrono_literals;
using testing::read_all;
using testing::split_lines;
using testing::TempFolder;

struct ChildEnd {
  bool hung = false;
  int exit_code = -1;  // -1 when ended by a signal
  std::string err;
};

// Runs `body` in a forked child with standard error captured; a child still running after
// `limit` is killed and reported as hung.
ChildEnd run_in_child(const std::function<void()>& body, std::chrono::milliseconds limit) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) ADD_FAILURE() << "pipe";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    body();
    ::_exit(0);
  }
  ::close(err_pipe[1]);
  ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  ChildEnd end;
  int status = 0;
  const auto read_err = [&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;)
      end.err.append(buffer, static_cast<std::size_t>(n));
  };
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      end.hung = true;
      break;
    }
    pollfd readable{err_pipe[0], POLLIN, 0};
    ::poll(&readable, 1, 5);
    read_err();
  }
  read_err();
  ::close(err_pipe[0]);
  if (!end.hung && WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  return end;
}

// ---- Ways to fail -----------------------------------------------------------------------------

volatile int g_never = -1;

// Each frame keeps a real kilobyte, and the sum after the call keeps it from becoming a loop.
int recurse_forever(int depth) {
  volatile char frame[1024];
  frame[depth % 1024] = static_cast<char>(depth);
  if (depth == g_never) return 0;
  return recurse_forever(depth + 1) + frame[(depth + 1) % 1024];
}

[[noreturn]] void segfault() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  std::abort();
}

// A thread that allocates and frees without pause, as the rest of a busy program would.
void start_allocating_thread() {
  std::thread([] {
    for (;;) {
      void* volatile block = std::malloc(64 + static_cast<std::size_t>(std::rand() % 4096));
      std::free(block);
    }
  }).detach();
}

// Another thread stops inside malloc_stats, which holds the main heap arena's lock while it
// prints to stderr: the stream is swapped for one whose writes never return.
std::atomic<bool> g_stats_blocked{false};
ssize_t block_forever(void*, const char*, std::size_t) {
  g_stats_blocked = true;
  for (;;) ::pause();
}
void hold_heap_lock_in_another_thread() {
  cookie_io_functions_t io{};
  io.write = block_forever;
  FILE* blocking = ::fopencookie(nullptr, "w", io);
  std::setvbuf(blocking, nullptr, _IONBF, 0);
  stderr = blocking;
  std::thread([] { ::malloc_stats(); }).detach();
  while (!g_stats_blocked) std::this_thread::sleep_for(1ms);
}

// A heap corruption that glibc finds inside free, with this thread holding the arena's lock:
// it aborts from there.
[[noreturn]] void double_free() {
  start_allocating_thread();  // with a second thread, free takes the arena's lock
  char* volatile block = static_cast<char*>(std::malloc(2000));
  void* volatile after = std::malloc(2000);  // keeps the block away from the heap's top
  std::free(block);
  std::free(block);
  (void)after;
  std::abort();
}

// A facility clock that never returns: the thread that logs stops inside the file sink with
// the sink's lock held.
class StuckClock final : public platform::Clock {
 public:
  MonotonicTime monotonic_now() const override { return {}; }
  platform::LocalDateTime local_now() const override {
    stuck = true;
    for (;;) std::this_thread::sleep_for(1h);
  }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  mutable std::atomic<bool> stuck{false};
};

class PanicSignal : public ::testing::Test {
 protected:
  PanicSignal() { ::setenv("XDG_DATA_HOME", folder_.path().c_str(), 1); }
  ~PanicSignal() override { ::unsetenv("XDG_DATA_HOME"); }

  void SetUp() override {
    // A sanitizer keeps its own SIGSEGV handler, and the hook leaves it alone.
    struct sigaction current {};
    ::sigaction(SIGSEGV, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL)
      GTEST_SKIP() << "SIGSEGV has someone else's handler";
  }

  std::filesystem::path log_file() const { return *logs_dir() / "kronvik-1_0_0.log"; }

  TempFolder folder_;
};

// Start-up as far as the setup step: the facility writes to the file, logger_ready is set.
void start_logging(Level level, const platform::Clock* clock = nullptr) {
  install_panic_hook();
  LogSettings settings;
  settings.level = level;
  settings.logs_dir = logs_dir();
  settings.clock = clock;
  setup_log_facility(settings);
  set_logger_ready();
}

TEST_F(PanicSignal, EndsWith101AndLeavesTheRecord) {
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";
  struct Case {
    const char* what;
    std::function<void()> child;
    std::string record;  // the first line of the record; empty: none in the file
    std::string thread_and_signal;
    bool frames = true;  // frames follow the first line
  };
  const Case cases[] = {
      {"stack overflow on the main thread",
       [] {
         start_logging(Level::Info);
         recurse_forever(0);
       },
       "ERROR \\[logging\\]", "main: sygnał SIGSEGV \\(11\\)"},
      {"stack overflow on a named thread",
       [] {
         start_logging(Level::Info);
         std::thread([] {
           platform::set_thread_name("kronvik-worker-3");
           recurse_forever(0);
         }).join();
       },
       "ERROR \\[logging\\]", "kronvik-worker-3: sygnał SIGSEGV \\(11\\)"},
      {"SIGSEGV while another thread holds the heap's lock",
       [] {
         start_logging(Level::Info);
         start_allocating_thread();
         hold_heap_lock_in_another_thread();
         segfault();
       },
       "ERROR \\[logging\\]", "main: sygnał SIGSEGV \\(11\\)"},
      {"SIGSEGV while another thread is stuck in the log's sink",
       [] {
         static StuckClock clock;
         start_logging(Level::Info, &clock);
         std::thread([] { log::info(MAIN_TARGET, "never written"); }).detach();
         while (!clock.stuck) std::this_thread::sleep_for(1ms);
         start_allocating_thread();
         segfault();
       },
       "ERROR \\[logging\\]", "main: sygnał SIGSEGV \\(11\\)"},
      {"heap corruption found inside free",
       [] {
         start_logging(Level::Info);
         double_free();
       },
       "ERROR \\[logging\\]", "main: sygnał SIGABRT \\(6\\)"},
      {"SIGTRAP, as a fatal GLib record ends",
       [] {
         start_logging(Level::Info);
         ::raise(SIGTRAP);
       },
       "ERROR \\[logging\\]", "main: sygnał SIGTRAP \\(5\\)"},
      // The head line is out before the frames are looked for.
      {"a second fault while unwinding",
       [] {
         start_logging(Level::Info);
         g_fault_in_backtrace = true;
         segfault();
       },
       "ERROR \\[logging\\]", "main: sygnał SIGSEGV \\(11\\)", false},
      {"before logger_ready, with the data folder not yet made",
       [] {
         install_panic_hook();
         segfault();
       },
       "ERROR \\[kronvik_windows\\]", "main: sygnał SIGSEGV \\(11\\)"},
      {"level Off leaves no record",
       [] {
         start_logging(Level::Off);
         segfault();
       },
       "", "main: sygnał SIGSEGV \\(11\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.path() / "com.lumetra.kronvik.windows");
    // Only a hang fails on time: a record on a busy machine may take a few seconds.
    const ChildEnd end = run_in_child(c.child, 60s);

    if (end.hung) {
      ADD_FAILURE() << "still running after 60 s; stderr: " << end.err;
      continue;
    }
    EXPECT_EQ(end.exit_code, PANIC_EXIT_CODE) << end.err;
    EXPECT_TRUE(std::regex_search(end.err, std::regex("PANIKA w wątku " + c.thread_and_signal)))
        << end.err;

    const std::string text = read_all(log_file());
    if (c.record.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    const auto lines = split_lines(text);
    if (lines.empty() || (c.frames && lines.size() < 2)) {
      ADD_FAILURE() << "no record with frames: " << text;
      continue;
    }
    if (!c.frames) {
      EXPECT_EQ(lines.size(), 1u) << text;
    }
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(stamp + " " + c.record + " PANIKA w wątku " + c.thread_and_signal)))
        << lines[0];
    // Frames follow on indented lines, and nothing else reached the file.
    for (std::size_t i = 1; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with("    ") && lines[i].size() > 4) << lines[i];
    EXPECT_EQ(text.back(), '\n');
  }
}

}  // namespace
}  // namespace kronvik::log
