#pragma once
// The panic path: a failure that leaves nothing to run. The message travels as an
// exception through a noexcept frame, so std::terminate runs with it in flight and the
// installed terminate handler (the log's panic hook) writes the record and ends the process.
#include <source_location>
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
bool is_main_thread();

}  // namespace kronvik::platform
