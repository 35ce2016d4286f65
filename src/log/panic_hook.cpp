// The panic hook. It runs on the failing thread, possibly inside a signal handler, so it
// is best effort: it writes what it can and always ends the process.
#include "log/panic_hook.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <csignal>  // with POSIX sigaction: std::signal cannot query without replacing
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "log/log_setup.hpp"
#include "log/logging.hpp"
#include "log/redact.hpp"
#include "platform/ports/panic.hpp"

namespace kronvik::log {
namespace {

constexpr int FATAL_SIGNALS[] = {
    SIGSEGV, SIGABRT, SIGFPE, SIGILL,
#ifdef SIGBUS
    SIGBUS,
#endif
};

std::string_view signal_name(int sig) noexcept {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
#ifdef SIGBUS
    case SIGBUS:
      return "SIGBUS";
#endif
    default:
      return "?";
  }
}

std::atomic<bool> g_hook_busy{false};
thread_local bool t_in_hook = false;

enum class Entry { First, Recursive };

// One record per process: a second thread that fails meanwhile waits for the first to end
// the process; a failure inside the hook itself skips straight to the end.
Entry enter_hook() noexcept {
  if (t_in_hook) return Entry::Recursive;
  t_in_hook = true;
  if (g_hook_busy.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return Entry::First;
}

void write_stderr(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The short report on standard error, masked like the log (secrets never reach stderr).
void report_to_stderr(std::string_view thread, std::string_view panic) noexcept {
  try {
    const std::string line = fmt::format("PANIKA w wątku {}: {}\n", thread, panic);
    write_stderr(redact_secrets(line).view());
  } catch (...) {
    write_stderr("PANIKA\n");
  }
}

[[noreturn]] void on_terminate() noexcept {
  if (enter_hook() == Entry::Recursive) std::_Exit(PANIC_EXIT_CODE);
  std::string thread = "?";
  std::string description = "panika";
  try {
    thread = panic_thread_label();
    description = describe_panic(std::current_exception());
  } catch (...) {
  }
  write_panic_record(thread, description);
  report_to_stderr(thread, description);
  flush_log();
  std::_Exit(PANIC_EXIT_CODE);
}

extern "C" void on_fatal_signal(int sig) {
  if (enter_hook() == Entry::First) {
    std::string thread = "?";
    try {
      thread = panic_thread_label();
    } catch (...) {
    }
    const std::string description = fmt::format("sygnał {} ({})", signal_name(sig), sig);
    write_panic_record(thread, description);
    report_to_stderr(thread, description);
    flush_log();
  }
  // Every panic ends the same way, whatever raised it: exit code 101.
  std::_Exit(PANIC_EXIT_CODE);
}

}  // namespace

std::string describe_panic(const std::exception_ptr& error) {
  if (!error) return "std::terminate bez wyjątku";
  try {
    std::rethrow_exception(error);
  } catch (const platform::Panic& panic) {
    const auto& where = panic.where();
    return fmt::format("{}:{}:{}: {}", where.file_name(), where.line(), where.column(),
                       panic.what());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "wyjątek nieznanego typu";
  }
}

std::string panic_record_text(std::string_view thread, std::string_view panic,
                              std::string_view backtrace) {
  return fmt::format("PANIKA w wątku {}: {}\n{}", thread, panic, backtrace);
}

std::string panic_thread_label() {
  std::string name = platform::current_thread_name();
  if (!name.empty()) return name;
  return platform::is_main_thread() ? "main" : "?";
}

void write_panic_record(std::string_view thread, std::string_view panic) noexcept {
  try {
    std::string backtrace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    while (!backtrace.empty() && backtrace.back() == '\n') backtrace.pop_back();
    const std::string text = panic_record_text(thread, panic, backtrace);
    if (!logger_ready() || detail::inside_log_sink()) {
      // Inside the sink its lock is already held on this thread: write around it.
      append_log_line(text);
    } else if (global_level() != Level::Off) {
      record(Level::Error, PANIC_TARGET, text);
    }
  } catch (...) {
  }
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate(on_terminate);
    for (const int sig : FATAL_SIGNALS) {
      // Queried first, so that a handler installed by someone else (a sanitizer, a
      // debugger's helper) stays exactly as it was, flags included.
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      const bool default_action = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
      if (!default_action) continue;
      struct sigaction ours {};
      ours.sa_handler = on_fatal_signal;
      sigemptyset(&ours.sa_mask);
      ::sigaction(sig, &ours, nullptr);
    }
  });
}

}  // namespace kronvik::log
