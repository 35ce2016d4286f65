#pragma once
// The panic hook: a failure that leaves nothing to run (a platform::panic, an exception
// that escapes a thread or a noexcept frame, a fatal signal) leaves one record in the log,
// with the thread and a backtrace, before the process ends with exit code 101.
#include <exception>
#include <string>
#include <string_view>

namespace kronvik::log {

inline constexpr int PANIC_EXIT_CODE = 101;
inline constexpr std::string_view PANIC_TARGET = "kronvik_windows::logging";

// Installs the hook as std::terminate handler and for SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL
// and SIGTRAP (a signal that already has a handler of someone else, such as a sanitizer's, is
// left to it). The first action of start-up; never removed; a second call does nothing.
// A fatal signal writes the same record without allocating, locking or touching thread_local
// storage: on an alternate stack (the calling thread's and every thread named with
// platform::set_thread_name), with the system clock, the thread name or the fixed "main" /
// "?", and the frames' raw rendering. The head line is written before the frames.
void install_panic_hook();

// The description of what is in flight: "{file}:{line}:{column}: {message}" for a
// platform::Panic, what() for another std::exception, a fixed text otherwise.
std::string describe_panic(const std::exception_ptr& error);

// "PANIKA w wątku {thread}: {panic}\n{backtrace}".
std::string panic_record_text(std::string_view thread, std::string_view panic,
                              std::string_view backtrace);

// The current thread's name; an unnamed main thread is "main", any other unnamed one "?".
std::string panic_thread_label();

// Writes the record: straight into the file before logger_ready, through the facility at
// Error on PANIC_TARGET after it (nothing when the level is Off). Captures the backtrace.
void write_panic_record(std::string_view thread, std::string_view panic) noexcept;

}  // namespace kronvik::log
