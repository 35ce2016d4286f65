// The log facility: level filter, line format and the rotating file target.
#include "log/logging.hpp"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log/log_setup.hpp"
#include "log/redact.hpp"
#include "platform/ports/files.hpp"
#include "platform/ports/paths.hpp"

#ifndef KRONVIK_VERSION_TEXT
#error "KRONVIK_VERSION_TEXT must be defined by the build"
#endif

namespace kronvik::log {
namespace {

constexpr std::string_view OWN_TARGET_PREFIX = "kronvik_windows::";
constexpr std::string_view CONTINUATION_INDENT = "    ";

std::atomic<Level> g_level{Level::Info};
std::atomic<const platform::Clock*> g_clock{nullptr};
std::atomic<bool> g_logger_ready{false};
thread_local bool t_inside_sink = false;

const platform::Clock& facility_clock() noexcept {
  const platform::Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock ? *clock : platform::system_clock();
}

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    default:
      return Level::Error;
  }
}

std::string_view to_std(spdlog::string_view_t s) noexcept { return {s.data(), s.size()}; }

// Our line format in front of spdlog's file handling.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string line =
        format_log_record(from_spdlog(msg.level), to_std(msg.logger_name), to_std(msg.payload));
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// The file target: kronvik-1_0_0.log and the older kronvik-1_0_0.1.log (the newest of them)
// to kronvik-1_0_0.{keep}.log. Each record reaches the file at once, in one write: a crash or
// a direct line written beside the facility must not find lines still sitting in a buffer.
// Every file, the first and the new one after each rotation, is opened by open_own_file and
// written through that same descriptor: private from its first moment, and never a link or
// someone else's file planted in its place. A program that runs for weeks must not lose its
// log to a passing fault: a record that finds the file closed (an open failed) or without a
// name (the log was deleted) opens the path anew, and a record cut short by a full disk is cut
// off again so that the next one begins a line of its own.
class FlushingFileSink final : public spdlog::sinks::sink {
 public:
  FlushingFileSink(std::filesystem::path file, std::size_t max_size, std::size_t max_files)
      : base_(std::move(file)),
        max_size_(max_size),
        max_files_(max_files),
        formatter_(std::make_unique<LineFormatter>()) {
    if (max_size_ == 0) throw std::invalid_argument("log file size limit 0");
    open(false);
  }

  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    write(std::string_view(formatted.data(), formatted.size()));
  }
  void flush() override {}                          // nothing is ever buffered
  void set_pattern(const std::string&) override {}  // the line format is ours alone
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
  }

 private:
  std::filesystem::path name(std::size_t index) const {
    if (index == 0) return base_;
    return base_.parent_path() /
           fmt::format("{}.{}{}", base_.stem().string(), index, base_.extension().string());
  }

  [[noreturn]] static void fail(const std::string& what, const platform::FileError& error) {
    throw std::runtime_error(what + ": " + error.message);
  }

  // The size of the file to write to. One that an open left closed, or that has no name left
  // (deleted while the program runs), is given up for a file opened anew at the path.
  std::uint64_t usable_size() {
    if (file_.is_open()) {
      if (const auto status = file_.status(); status && status->links > 0) return status->size;
      file_.close();
    }
    open(false);
    const auto status = file_.status();
    if (!status) fail("log file " + base_.string(), status.error());
    return status->size;
  }

  // A record that would take the file past the limit goes into a fresh one; a record larger
  // than the limit still goes whole into a file of its own.
  void write(std::string_view record) {
    std::uint64_t size = usable_size();
    if (size > 0 && size + record.size() > max_size_) {
      rotate();
      size = usable_size();
    }
    std::string after_cut_line;
    if (line_open_ && size > 0) {
      after_cut_line.reserve(record.size() + 1);
      after_cut_line.push_back('\n');
      after_cut_line.append(record);
      record = after_cut_line;
    }
    std::size_t written = 0;
    if (auto done = file_.write(record, written); !done) {
      if (written > 0) cut_back(size, written);
      fail("log write", done.error());
    }
    line_open_ = false;
  }

  // Takes back the `written` bytes of a record cut short, which began at `start`, when nothing
  // came after them; else the next record begins with a line break.
  void cut_back(std::uint64_t start, std::size_t written) {
    const auto status = file_.status();
    if (status && status->size == start + written && file_.truncate(start)) return;
    line_open_ = true;
  }

  void rotate() {
    file_.close();
    for (std::size_t i = max_files_; i > 0; --i) {
      const auto from = name(i - 1);
      std::error_code ignored;
      if (!std::filesystem::exists(std::filesystem::symlink_status(from, ignored))) continue;
      const auto to = name(i);
      auto error = move_over(from, to);
      if (error) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        error = move_over(from, to);
      }
      if (error) {
        open(true);  // the file must not grow past its limit
        throw std::runtime_error(
            fmt::format("log rotation: {} -> {}: {}", from.string(), to.string(), error.message()));
      }
    }
    open(true);
  }

  static std::error_code move_over(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
    (void)platform::delete_file(to);
    std::error_code error;
    std::filesystem::rename(from, to, error);
    return error;
  }

  void open(bool truncate) {
    // The folder may have been removed while the program ran.
    (void)platform::make_dirs(base_.parent_path());
    auto opened = platform::open_own_file(base_, platform::PRIVATE_FILE_MODE);
    if (!opened) fail("log file " + base_.string(), opened.error());
    file_ = std::move(*opened);
    if (truncate) {
      if (auto emptied = file_.truncate(); !emptied) fail("log truncate", emptied.error());
    }
    if (file_.replaced() != platform::FoundInstead::nothing && passes(Level::Warn, MAIN_TARGET)) {
      // Written here, under the sink's own lock: the facility cannot be entered again.
      const std::string text = replaced_file_message(base_, file_.replaced());
      spdlog::memory_buf_t formatted;
      formatter_->format(
          spdlog::details::log_msg(spdlog::source_loc{}, MAIN_TARGET, spdlog::level::warn, text),
          formatted);
      write(std::string_view(formatted.data(), formatted.size()));
    }
  }

  std::mutex mutex_;
  const std::filesystem::path base_;
  const std::uint64_t max_size_;
  const std::size_t max_files_;
  std::unique_ptr<spdlog::formatter> formatter_;
  platform::OwnFile file_;  // closed after an open that failed
  // The file ends in a record cut short that could not be cut off.
  bool line_open_ = false;
};

struct FileTarget {
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::filesystem::path path;
};

std::mutex g_target_mutex;
std::shared_ptr<const FileTarget> g_target;  // guarded by g_target_mutex
// The target's path for a signal handler. Every path published is kept until the process
// ends, so a handler still reading one is never left with freed memory.
std::atomic<const char*> g_signal_path{""};

std::shared_ptr<const FileTarget> current_target() {
  std::lock_guard lock(g_target_mutex);
  return g_target;
}

// Called with g_target_mutex held.
void publish_signal_path(const FileTarget* target) {
  static auto* kept = new std::vector<std::string>();  // never destroyed, like the process
  if (!target) {
    g_signal_path.store("", std::memory_order_release);
    return;
  }
  std::string path = target->path.string();
  if (kept->empty() || kept->back() != path) kept->push_back(std::move(path));
  g_signal_path.store(kept->back().c_str(), std::memory_order_release);
}

void replace_target(std::shared_ptr<const FileTarget> target) {
  std::shared_ptr<const FileTarget> old;
  {
    std::lock_guard lock(g_target_mutex);
    try {
      publish_signal_path(target.get());
    } catch (...) {
      g_signal_path.store("", std::memory_order_release);
    }
    old = std::exchange(g_target, std::move(target));
  }
  if (old) {
    try {
      old->sink->flush();
    } catch (...) {
    }
  }
}

// The visible form of a control character: "\r", "\t", "\0", else "\u{1b}".
std::string_view escaped_control(unsigned char c, char (&buffer)[8]) {
  switch (c) {
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\0':
      return "\\0";
    default:
      return {buffer, fmt::format_to(buffer, "\\u{{{:x}}}", c)};
  }
}

// Appends `text` as it may stand in the file: every line break (a line feed, U+0085, U+2028,
// U+2029) becomes a line feed and the continuation indent, and every other control character
// (C0, DEL, C1) its visible escape, so that text from outside can neither forge a record's
// head nor drive the terminal of whoever reads the file. Other bytes, invalid UTF-8 included,
// are copied as they came.
void append_indented(std::string& out, std::string_view text) {
  std::size_t copied = 0;
  // Replaces text[at, at + length) with `with`.
  auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + length;
  };
  auto byte = [&](std::size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
  };
  char buffer[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byte(i);
    if (c >= 0x20 && c != 0x7F && c != 0xC2 && c != 0xE2) continue;  // the common case
    std::size_t length = 1;
    bool line_break = c == '\n';
    std::string_view with;
    if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
      length = 2;
      line_break = byte(i + 1) == 0x85;
      if (!line_break) with = escaped_control(byte(i + 1), buffer);
    } else if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      length = 3;
      line_break = true;
    } else if (c < 0x20 || c == 0x7F) {
      if (!line_break) with = escaped_control(c, buffer);
    } else {
      continue;  // another character that begins with 0xC2 or 0xE2
    }
    if (line_break) {
      replace(i, length, "\n");
      out.append(CONTINUATION_INDENT);
    } else {
      replace(i, length, with);
    }
    i += length - 1;
  }
  out.append(text.substr(copied));
}

Level min_level(Level a, Level b) noexcept {
  return static_cast<int>(a) < static_cast<int>(b) ? a : b;
}

}  // namespace

// ---- filter -------------------------------------------------------------------------------

Level library_target_level(Level configured) noexcept { return min_level(Level::Warn, configured); }

bool is_library_target(std::string_view target) noexcept {
  for (const std::string_view name : LIBRARY_LOG_TARGETS) {
    if (target.starts_with(name) &&
        (target.size() == name.size() || target.substr(name.size()).starts_with("::")))
      return true;
  }
  return false;
}

bool passes(Level level, std::string_view target) noexcept {
  if (level == Level::Off) return false;
  Level max = g_level.load(std::memory_order_relaxed);
  // Our own targets are by far the most frequent: skip the library table for them.
  if (!target.starts_with(MAIN_TARGET) && is_library_target(target))
    max = library_target_level(max);
  return static_cast<int>(level) <= static_cast<int>(max);
}

Level global_level() noexcept { return g_level.load(std::memory_order_relaxed); }
void set_global_level(Level level) noexcept { g_level.store(level, std::memory_order_relaxed); }

// ---- records ------------------------------------------------------------------------------

void record(Level level, std::string_view target, std::string_view message) {
  if (!passes(level, target)) return;
  try {
    if (detail::captures_active()) detail::deliver_to_captures(level, target, message);
    const auto file = current_target();
    if (!file) return;
    t_inside_sink = true;
    file->sink->log(
        spdlog::details::log_msg(spdlog::source_loc{}, target, to_spdlog(level), message));
    t_inside_sink = false;
  } catch (...) {
    // Logging never takes the caller down; a rotation that fails loses this one line.
    t_inside_sink = false;
  }
}

bool detail::inside_log_sink() noexcept { return t_inside_sink; }

std::string format_log_record(Level level, std::string_view target, std::string_view message) {
  return format_log_line(facility_clock().local_now(), level, target, message);
}

void flush_log() noexcept {
  if (t_inside_sink) return;  // the sink's lock is held further up this thread
  try {
    if (const auto file = current_target()) file->sink->flush();
  } catch (...) {
  }
}

// ---- server text --------------------------------------------------------------------------

CutText cut_text(std::string_view text, std::size_t limit) noexcept {
  std::size_t chars = 0;
  std::size_t cut_at = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) cut_at = i;
    ++chars;
  }
  return {text.substr(0, cut_at), chars > limit ? chars - limit : 0};
}

std::string cut_note(std::size_t left_out) {
  if (left_out == 0) return {};
  return fmt::format(" (ucięto {} znaków)", left_out);
}

// ---- line format --------------------------------------------------------------------------

std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN ";
    case Level::Info:
      return "INFO ";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

namespace {
// Every line starts with one: written digit by digit, it is cheaper than the masking walk.
void append_timestamp(std::string& out, const platform::LocalDateTime& t) {
  const int offset = t.utc_offset_minutes;
  const int magnitude = offset < 0 ? -offset : offset;
  char text[detail::TIMESTAMP_SIZE];
  if (detail::write_timestamp(t, text)) {
    out.append(text, sizeof text);
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}",
                 t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                 offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}
}  // namespace

bool detail::write_timestamp(const platform::LocalDateTime& t,
                             char (&text)[TIMESTAMP_SIZE]) noexcept {
  const int offset = t.utc_offset_minutes;
  const int magnitude = offset < 0 ? -offset : offset;
  const bool plain = t.year >= 0 && t.year <= 9999 && t.month >= 0 && t.day >= 0 && t.hour >= 0 &&
                     t.minute >= 0 && t.second >= 0 && t.millisecond >= 0 && magnitude < 100 * 60;
  if (!plain) return false;
  auto put = [&text](std::size_t at, int value, int digits) {
    for (int k = digits - 1; k >= 0; --k, value /= 10)
      text[at + static_cast<std::size_t>(k)] = static_cast<char>('0' + value % 10);
  };
  put(0, t.year, 4);
  text[4] = text[7] = '-';
  put(5, t.month % 100, 2);
  put(8, t.day % 100, 2);
  text[10] = 'T';
  put(11, t.hour % 100, 2);
  text[13] = text[16] = ':';
  put(14, t.minute % 100, 2);
  put(17, t.second % 100, 2);
  text[19] = '.';
  put(20, t.millisecond % 1000, 3);
  text[23] = offset < 0 ? '-' : '+';
  put(24, magnitude / 60, 2);
  text[26] = ':';
  put(27, magnitude % 60, 2);
  return true;
}

const char* detail::file_target_path_signal_safe() noexcept {
  return g_signal_path.load(std::memory_order_acquire);
}

std::string format_timestamp(const platform::LocalDateTime& t) {
  std::string out;
  append_timestamp(out, t);
  return out;
}

std::string format_log_line(const platform::LocalDateTime& now, Level level,
                            std::string_view target, std::string_view message) {
  if (target.starts_with(OWN_TARGET_PREFIX)) target.remove_prefix(OWN_TARGET_PREFIX.size());
  std::string line;
  line.reserve(40 + target.size() + message.size() + message.size() / 8);
  append_timestamp(line, now);
  line.push_back(' ');
  line.append(level_text(level));
  line.append(" [");
  line.append(target);
  line.append("] ");
  // Masking first; the indentation only adds blanks after line feeds, which no secret
  // contains, so it can run over the pieces between the secrets.
  std::size_t copied = 0;
  for (auto secret = find_secret(message, 0); secret; secret = find_secret(message, copied)) {
    append_indented(line, message.substr(copied, secret->begin - copied));
    line.append(MASK);
    copied = secret->end;
  }
  append_indented(line, message.substr(copied));
  return line;
}

// ---- file ---------------------------------------------------------------------------------

std::string log_file_stem() {
  std::string version = KRONVIK_VERSION_TEXT;
  std::replace(version.begin(), version.end(), '.', '_');
  return "kronvik-" + version;
}

std::string log_file_name() { return log_file_stem() + ".log"; }

std::optional<std::filesystem::path> logs_dir() {
  auto data = platform::data_dir();
  if (!data) return std::nullopt;
  return *data / "logs";
}

void append_log_line(std::string_view message) noexcept {
  try {
    const auto folder = logs_dir();
    if (!folder) return;
    append_log_line(*folder, platform::system_clock().local_now(), message);
  } catch (...) {
  }
}

void append_log_line(const std::filesystem::path& logs_folder, const platform::LocalDateTime& now,
                     std::string_view message, Level level) noexcept {
  try {
    std::string line = format_log_line(now, level, MAIN_TARGET, message);
    line.push_back('\n');
    if (!platform::make_dirs(logs_folder)) return;
    const auto path = logs_folder / log_file_name();
    auto file = platform::open_own_file(path, platform::PRIVATE_FILE_MODE);
    if (!file) return;
    if (file->replaced() != platform::FoundInstead::nothing) {
      std::string warning = format_log_line(now, Level::Warn, MAIN_TARGET,
                                            replaced_file_message(path, file->replaced()));
      warning.push_back('\n');
      (void)file->write(warning);
    }
    (void)file->write(line);
  } catch (...) {
  }
}

std::string replaced_file_message(const std::filesystem::path& path, platform::FoundInstead found) {
  std::string_view what = "plik specjalny";
  if (found == platform::FoundInstead::link) what = "dowiązanie symboliczne";
  if (found == platform::FoundInstead::other_users_file) what = "plik innego użytkownika";
  return fmt::format("w miejscu {} było {} – usunięto je i założono nowy plik", path.string(),
                     what);
}

// ---- set-up -------------------------------------------------------------------------------

void setup_log_facility(Level configured) {
  LogSettings settings;
  settings.level = configured;
  settings.logs_dir = logs_dir();
  setup_log_facility(settings);
}

bool setup_log_facility(const LogSettings& settings) {
  g_clock.store(settings.clock, std::memory_order_release);
  set_global_level(settings.level);
  // The library targets need no table of their own: their level follows from the global one.

  std::shared_ptr<const FileTarget> target;
  if (settings.logs_dir) {
    const std::filesystem::path& folder = *settings.logs_dir;
    const std::filesystem::path file = folder / log_file_name();
    // The sink opens the file at once: one that cannot be opened means no file target.
    if (platform::make_dirs(folder)) {
      try {
        auto sink = std::make_shared<FlushingFileSink>(
            file, static_cast<std::size_t>(settings.max_file_size), settings.keep_files);
        target = std::make_shared<const FileTarget>(FileTarget{std::move(sink), file});
      } catch (...) {
        target = nullptr;
      }
    }
  }
  const bool added = target != nullptr;
  replace_target(std::move(target));
  return added;
}

void reset_log_facility() {
  replace_target(nullptr);
  g_clock.store(nullptr, std::memory_order_release);
  set_global_level(Level::Info);
}

std::optional<std::filesystem::path> log_file_path() {
  if (const auto file = current_target()) return file->path;
  return std::nullopt;
}

// ---- logger_ready -------------------------------------------------------------------------

void set_logger_ready() noexcept { g_logger_ready.store(true, std::memory_order_release); }
bool logger_ready() noexcept { return g_logger_ready.load(std::memory_order_acquire); }

}  // namespace kronvik::log
