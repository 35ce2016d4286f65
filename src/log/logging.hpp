#pragma once
// The log facility as the modules see it: leveled records with a target.
// A record below the level is dropped before its message is formatted.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ports/clock.hpp"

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
  if (passes(level, target))
    record(level, target, fmt::format(format, std::forward<Args>(args)...));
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

// ---- Text from the server in a log line ----------------------------------------------------

// A server's text (an error code, a message, an answer's body) can be of any length; a log
// line shows at most this many characters of it, so that a few huge answers cannot rotate
// the whole history out of the log.
inline constexpr std::size_t SERVER_TEXT_LIMIT = 2000;

// The first `limit` characters of a text and the number of characters after them. Characters
// are counted as UTF-8 sequences begin, so the cut never falls inside one.
struct CutText {
  std::string_view shown;
  std::size_t left_out = 0;
};
CutText cut_text(std::string_view text, std::size_t limit = SERVER_TEXT_LIMIT) noexcept;
// " (ucięto {n} znaków)" for n characters left out; empty for none.
std::string cut_note(std::size_t left_out);

// A server's text as a log line shows it: cut_text of it, followed by its cut_note. Formatted
// only when the record is written; keep the text alive until then.
struct Capped {
  std::string_view text;
};
inline Capped capped(std::string_view text) noexcept { return {text}; }

// ---- The line format of the log file -------------------------------------------------------

// "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE" (padded to five); "OFF" for Off.
std::string_view level_text(Level level) noexcept;

// YYYY-MM-DDTHH:MM:SS.mmm+HH:MM; the offset's sign is always written.
std::string format_timestamp(const platform::LocalDateTime& time);

// One line, without its final line feed: timestamp, padded level, [target] with
// "kronvik_windows::" cut off, then the masked message whose line feeds are followed by
// four blanks (so continuation lines stand out under the record).
std::string format_log_line(const platform::LocalDateTime& now, Level level,
                            std::string_view target, std::string_view message);

// ---- The file and the direct writer ---------------------------------------------------------

// "kronvik-1_0_0": "kronvik-" and the program version with every "." as "_".
std::string log_file_stem();
// The folder "logs" in the data folder; none when there is no data folder.
std::optional<std::filesystem::path> logs_dir();

// Writes one Error line of target kronvik_windows straight into the log file, without the
// facility (used before the facility runs, and by the panic hook before logger_ready).
// Appends (O_APPEND semantics, one write per line), creates folder and file when missing
// (never through a link: open_own_file, with a Warn line before when it made the file anew),
// and is silent on every failure.
void append_log_line(std::string_view message) noexcept;
// The same with an explicit folder, time and level.
void append_log_line(const std::filesystem::path& logs_folder, const platform::LocalDateTime& now,
                     std::string_view message, Level level = Level::Error) noexcept;

// ---- For the fatal-signal path ----------------------------------------------------------------

namespace detail {
inline constexpr std::size_t TIMESTAMP_SIZE = 29;
// format_timestamp into a fixed buffer, without allocating; false (nothing written) for a
// value outside the plain four-digit-year form.
bool write_timestamp(const platform::LocalDateTime& time, char (&out)[TIMESTAMP_SIZE]) noexcept;
// The facility's file as a NUL-terminated path; "" without a file target. Neither allocates
// nor locks, and the text stays valid until the process ends.
const char* file_target_path_signal_safe() noexcept;
}  // namespace detail

// ---- logger_ready -----------------------------------------------------------------------------

// Set once by the setup step as its very first action, never cleared: from then on the
// panic hook writes its record through the facility instead of appending directly.
void set_logger_ready() noexcept;
bool logger_ready() noexcept;

}  // namespace kronvik::log

template <>
struct fmt::formatter<kronvik::log::Capped> : fmt::formatter<std::string_view> {
  auto format(const kronvik::log::Capped& capped, fmt::format_context& context) const {
    const kronvik::log::CutText cut = kronvik::log::cut_text(capped.text);
    auto out = std::copy(cut.shown.begin(), cut.shown.end(), context.out());
    const std::string note = kronvik::log::cut_note(cut.left_out);
    return std::copy(note.begin(), note.end(), out);
  }
};
