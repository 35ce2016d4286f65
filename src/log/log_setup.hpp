#pragma once
// Setting up the log facility: one rotating file target in the logs folder behind our own
// line format and per-target level filter. Done once at start-up, after the configuration
// is read; tests set it up with their own folder, clock and size limit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "log/logging.hpp"
#include "platform/ports/clock.hpp"
#include "platform/ports/files.hpp"

namespace kronvik::log {

inline constexpr std::uint64_t LOG_MAX_FILE_SIZE = 10'485'760;  // 10 MiB per file
// Older files kept beside the current one (name.1.log is the newest of them).
inline constexpr std::size_t LOG_KEEP_FILES = 9;

// Targets under which library-originated records are logged. They are chatty, so they get
// the lower of Warn and the configured level; an entry also covers the targets beneath it
// ("gtk" covers "gtk::gdk"). Whoever forwards a library's own diagnostics logs them here:
//   "curl"         HTTP protocol layer: libcurl's debug callback (headers, connection notes)
//   "curl::url"    its utility layer: URL parsing and building
//   "http_client"  the HTTPS client: the easy-handle pool and transfer bookkeeping
//   "openssl"      the TLS layer
//   "nghttp2"      the HTTP/2 layer
//   "gtk"          the windowing layer: GLib log domains Gtk, Gdk, Pango, ATK
//   "webkit"       the webview layer: WebKitGTK, its web process and network stack
//   "glib_trace"   the instrumentation layer: GLib itself and any other GLib log domain
// (shell/gtk/glib_log.cpp sends every GLib log record to one of the last three.)
inline constexpr std::array<std::string_view, 8> LIBRARY_LOG_TARGETS = {
    "curl", "curl::url", "http_client", "openssl", "nghttp2", "gtk", "webkit", "glib_trace"};

// The level of each library target: Off when configured Off, Error when Error, else Warn.
Level library_target_level(Level configured) noexcept;
// True when the target is one of LIBRARY_LOG_TARGETS or lies beneath one ("name::...").
bool is_library_target(std::string_view target) noexcept;

struct LogSettings {
  Level level = Level::Info;
  // Folder of the file target; none: the facility runs without a file.
  std::optional<std::filesystem::path> logs_dir;
  // Clock for the line timestamps; the system clock when null. Must outlive the facility.
  const platform::Clock* clock = nullptr;
  std::uint64_t max_file_size = LOG_MAX_FILE_SIZE;
  std::size_t keep_files = LOG_KEEP_FILES;
};

// Start-up: the configured level and the folder from logs_dir().
void setup_log_facility(Level configured);
// Replaces any earlier set-up. The file target is added only when the folder can be
// created and the file opened for appending; otherwise the facility runs without a file and
// says nothing. Returns whether the file target was added.
bool setup_log_facility(const LogSettings& settings);
// Back to the state before any set-up: no file, level Info (tests).
void reset_log_facility();

// The global level (the configured level, or what a Capture set).
Level global_level() noexcept;
void set_global_level(Level level) noexcept;

// The file the facility writes to; none without a file target.
std::optional<std::filesystem::path> log_file_path();
// "kronvik-1_0_0.log".
std::string log_file_name();

// The Warn line for a log file or start lock that was made anew in place of what stood there.
std::string replaced_file_message(const std::filesystem::path& path, platform::FoundInstead found);

// The facility's format callback: format_log_line with the facility clock's local time.
std::string format_log_record(Level level, std::string_view target, std::string_view message);

// Pushes buffered lines to the file. Every record is flushed as it is written, so this is
// only a safety net before the process ends.
void flush_log() noexcept;

namespace detail {
// Memory targets (log_capture.cpp): called for every record that passes the filter.
bool captures_active() noexcept;
void deliver_to_captures(Level level, std::string_view target, std::string_view message);
// True on a thread that is inside the file target right now: a panic there must not go
// through the facility again.
bool inside_log_sink() noexcept;
}  // namespace detail

}  // namespace kronvik::log
