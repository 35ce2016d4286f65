// The panic hook. It runs on the failing thread, so it is best effort: it writes what it can
// and always ends the process. A fatal signal takes a path of its own that allocates nothing
// and takes no lock, since the heap or the log's lock may be exactly what failed.
#include "log/panic_hook.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "log/log_setup.hpp"
#include "log/logging.hpp"
#include "log/redact.hpp"
#include "platform/ports/clock.hpp"
#include "platform/ports/fake_clock.hpp"
#include "platform/ports/panic.hpp"

namespace kronvik::log {
namespace {

// The thread that writes the record; 0 while none does. A thread id rather than a
// thread_local flag, which the signal path must not touch (platform/ports/panic.hpp).
std::atomic<int> g_hook_owner{0};

enum class Entry { First, Recursive, Other };

Entry claim_hook() noexcept {
  const int me = platform::signal_safe::thread_id();
  int owner = 0;
  if (g_hook_owner.compare_exchange_strong(owner, me)) return Entry::First;
  return owner == me ? Entry::Recursive : Entry::Other;
}

// One record per process: a second thread that fails meanwhile waits for the first to end
// the process; a failure inside the hook itself skips straight to the end.
Entry enter_hook() noexcept {
  const Entry entry = claim_hook();
  if (entry == Entry::Other) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return entry;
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

// ---- The fatal-signal path: everything it needs is prepared at install time ----------------

// The UTC offset at install: a later zone or daylight-saving change leaves the timestamp's
// offset stale, but the instant it names stays right.
std::atomic<int> g_signal_utc_offset{0};
// The log file before logger_ready (where append_log_line writes); "" without a data folder.
char g_direct_log_path[4096];
// The record is built here: only the one thread that entered the hook uses it.
char g_signal_record[32 * 1024];

// Cut from a target in the line, as format_log_line does.
constexpr std::string_view OWN_TARGET_PREFIX = "kronvik_windows::";

// A waiting thread gives up after this long: the other record is then stuck somewhere.
constexpr auto SIGNAL_WAIT_LIMIT = std::chrono::seconds(3);

Entry enter_hook_from_signal() noexcept {
  const Entry entry = claim_hook();
  if (entry != Entry::Other) return entry;
  // sleep_for is nanosleep, which may be called in a handler.
  std::this_thread::sleep_for(SIGNAL_WAIT_LIMIT);
  return Entry::Recursive;
}

class FixedText {
 public:
  explicit FixedText(std::span<char> buffer) : buffer_(buffer) {}
  void put(std::string_view text) noexcept {
    const std::size_t n = std::min(text.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, text.data(), n);
    used_ += n;
  }
  void put_number(unsigned value) noexcept {
    char digits[12];
    std::size_t at = sizeof digits;
    do {
      digits[--at] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    put(std::string_view(digits + at, sizeof digits - at));
  }
  std::span<char> rest() noexcept { return buffer_.subspan(used_); }
  void grow(std::size_t n) noexcept { used_ += std::min(n, buffer_.size() - used_); }
  void drop(std::size_t n) noexcept { used_ -= std::min(n, used_); }
  std::string_view view() const noexcept { return {buffer_.data(), used_}; }

 private:
  std::span<char> buffer_;
  std::size_t used_ = 0;
};

// The file the record goes to and the target it carries, as write_panic_record decides.
struct SignalDestination {
  const char* path;
  std::string_view target;
};

SignalDestination signal_destination() noexcept {
  if (!logger_ready()) return {g_direct_log_path, MAIN_TARGET};
  if (global_level() == Level::Off) return {"", PANIC_TARGET};
  return {detail::file_target_path_signal_safe(), PANIC_TARGET};
}

// The same record as write_panic_record, built in a fixed buffer. Its text holds no secret (a
// thread name, a signal name, frames), so there is nothing to mask. The head line goes out
// first, to the file and to stderr, and the frames after it: a second fault while unwinding
// (a smashed stack) ends the process with the head line already written.
void write_signal_record(int signal) noexcept {
  if (enter_hook_from_signal() != Entry::First) return;
  std::string_view thread = platform::signal_safe::thread_name();
  if (thread.empty()) thread = platform::is_main_thread() ? "main" : "?";

  char description_buffer[64];
  FixedText description(description_buffer);
  description.put("sygnał ");
  description.put(platform::signal_safe::signal_name(signal));
  description.put(" (");
  description.put_number(static_cast<unsigned>(signal));
  description.put(")");

  const SignalDestination destination = signal_destination();
  const bool to_file = *destination.path != '\0';
  if (to_file) {
    FixedText head(std::span<char>(g_signal_record, sizeof g_signal_record));
    char stamp[detail::TIMESTAMP_SIZE];
    const auto now = platform::to_local_at_offset(
        std::chrono::system_clock::now(),
        std::chrono::minutes(g_signal_utc_offset.load(std::memory_order_relaxed)));
    if (detail::write_timestamp(now, stamp)) head.put(std::string_view(stamp, sizeof stamp));
    std::string_view target = destination.target;
    if (target.starts_with(OWN_TARGET_PREFIX)) target.remove_prefix(OWN_TARGET_PREFIX.size());
    head.put(" ");
    head.put(level_text(Level::Error));
    head.put(" [");
    head.put(target);
    head.put("] PANIKA w wątku ");
    head.put(thread);
    head.put(": ");
    head.put(description.view());
    head.put("\n");
    platform::signal_safe::append_file(destination.path, head.view());
  }

  char report_buffer[256];
  FixedText report(report_buffer);
  report.put("PANIKA w wątku ");
  report.put(thread);
  report.put(": ");
  report.put(description.view());
  report.put("\n");
  platform::signal_safe::write_stderr(report.view());

  if (to_file) {
    // The buffer keeps one byte back for the last line's end.
    const std::size_t frames = platform::signal_safe::render_backtrace(
        std::span<char>(g_signal_record, sizeof g_signal_record - 1), "    ");
    if (frames != 0) {
      g_signal_record[frames] = '\n';
      platform::signal_safe::append_file(destination.path,
                                         std::string_view(g_signal_record, frames + 1));
    }
  }
}

void prepare_signal_path() {
  g_signal_utc_offset.store(platform::system_clock().local_now().utc_offset_minutes,
                            std::memory_order_relaxed);
  try {
    if (const auto folder = logs_dir()) {
      const std::string path = (*folder / log_file_name()).string();
      if (path.size() < sizeof g_direct_log_path)
        std::memcpy(g_direct_log_path, path.c_str(), path.size() + 1);
    }
  } catch (...) {
  }
  platform::install_fatal_signal_handler(write_signal_record, PANIC_EXIT_CODE);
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
    prepare_signal_path();
  });
}

}  // namespace kronvik::log
