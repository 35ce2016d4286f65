#include "platform/ports/panic.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <string>

namespace kronvik::platform {

namespace {
thread_local std::string full_thread_name;

// Rethrowing inside a noexcept frame calls std::terminate with the exception still in flight,
// so the terminate handler can read it with std::current_exception().
[[noreturn]] void raise_fatal(std::exception_ptr error) noexcept { std::rethrow_exception(error); }

// At most `limit` bytes, cut only before the start of a UTF-8 sequence.
std::string truncate_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}
}  // namespace

void panic(std::string_view message, std::source_location where) {
  raise_fatal(std::make_exception_ptr(Panic(std::string(message), where)));
}

void set_thread_name(std::string_view name) {
  full_thread_name = std::string(name);
  // The kernel keeps 15 bytes plus the terminator.
  const std::string short_name = truncate_utf8(name, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

std::string current_thread_name() { return full_thread_name; }

bool is_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

}  // namespace kronvik::platform
