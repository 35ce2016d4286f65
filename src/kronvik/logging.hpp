#pragma once
// The log facility as the modules see it: leveled records with a target.
// A record below the level is dropped before its message is formatted.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace kronvik::log {

// Filter order: Off lets nothing through; Trace everything.
enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets: "kronvik_windows::{module}"; the entry module logs as "kronvik_windows".
inline constexpr std::string_view MAIN_TARGET = "kronvik_windows";

// log_level_passes: would a record of this level and target be written?
bool passes(Level level, std::string_view target) noexcept;

// log_record: emits one record; the message is masked when the line is formatted.
void record(Level level, std::string_view target, std::string_view message);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  if (passes(level, target)) record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::Error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace kronvik::log
