#pragma once
// The panic path: a failure that leaves nothing to run. The message travels as an
// exception through a noexcept frame, so std::terminate runs with it in flight and the
// installed terminate handler (the log's panic hook) writes the record and ends the process.
#include <cstddef>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kronvik::platform {

class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Thread names: Linux keeps at most 15 bytes, so the full name is also kept per thread.
void set_thread_name(std::string_view name);
// The full name given with set_thread_name; empty when none was given.
std::string current_thread_name();
bool is_main_thread() noexcept;

// ---- Fatal signals ----------------------------------------------------------------------------
// A fatal signal may arrive with the heap or any lock in an unknown state (a fault inside
// malloc, a stack overflow), so its handler allocates nothing and takes no lock.

// Called once on the failing thread; may use only the functions in signal_safe below, the
// pure functions of the clock port and atomics. Returning ends the process.
using FatalSignalWriter = void (*)(int signal) noexcept;

// Installs a handler for SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL and SIGTRAP (a fatal GLib
// record ends in a breakpoint) that runs `writer` on an alternate stack and then ends the
// process with `exit_code`. A signal that already has a
// handler of someone else (a sanitizer's, a debugger's helper) is left exactly as it was.
// Prepares the calling thread's alternate stack and the backtrace (its first use loads the
// unwinder, which is not safe inside a handler). Returns whether any signal got the handler.
bool install_fatal_signal_handler(FatalSignalWriter writer, int exit_code);

// Gives the calling thread an alternate signal stack of its own, so that a stack overflow
// still reaches the handler; released when the thread ends. Does nothing before the handler is
// installed or when the thread already has one. set_thread_name calls it.
void prepare_thread_for_fatal_signals();

// Nothing the handler uses is thread_local: a thread's first access to a thread_local with a
// destructor registers that destructor (an allocation), which never returns when the fault came
// from inside the heap on a thread that never ran this code. (The module's thread_local storage
// itself is static TLS, allocated with the thread, not on first use through __tls_get_addr.)
namespace signal_safe {
// The calling thread's id from the kernel.
int thread_id() noexcept;
// "SIGSEGV", "SIGABRT", ...; "?" for another signal.
std::string_view signal_name(int signal) noexcept;
// The name given with set_thread_name on this thread (cut to 63 bytes); empty when none.
std::string_view thread_name() noexcept;
// Renders the calling thread's backtrace into `out`: one frame a line, each line after
// `line_prefix`, lines joined by "\n" without a final one. Returns the bytes used.
std::size_t render_backtrace(std::span<char> out, std::string_view line_prefix) noexcept;
// Appends `bytes` to the file at `path` (NUL-terminated) in one write, creating the missing
// folders and the file (owner-only); false on any failure.
bool append_file(const char* path, std::string_view bytes) noexcept;
void write_stderr(std::string_view bytes) noexcept;
}  // namespace signal_safe

}  // namespace kronvik::platform
