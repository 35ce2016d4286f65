/*
 * Checks the text form of log records and the level filter. format_log_line is given a fixed local
 * time, level, target and message, and it must return one exact string. The log file names must
 * match a fixed stem. The filter function passes must cap library targets at Warn, while own and
 * ordinary targets follow the configured level. The filter test changes the process-wide level and
 * puts back what it found afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log_setup.hpp"
#include "log/logging.hpp"

namespace kronvik::log {
namespace {

using platform::LocalDateTime;

// Fields go in order year, month, day, hour, minute, second, millisecond and UTC offset in
// minutes, as the cases show: 330 prints as +05:30 and -45 as -00:45.
LocalDateTime at(int y, int mo, int d, int h, int mi, int s, int ms, int offset) {
  return LocalDateTime{y, mo, d, h, mi, s, ms, offset};
}

// Each case traces one rule. Milliseconds are padded to three digits (6 becomes .006) and level
// words to five characters. The target loses its kronvik_windows:: prefix only when that is the
// whole first segment, so kronvik_windows_other::x stays whole. An empty message still leaves the
// space after the bracket, and a trailing line feed leaves an indent with nothing after it.
TEST(LogLine, ByteExactForFixedZones) {
  struct Case {
    LocalDateTime now;
    Level level;
    std::string target;
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {at(2025, 3, 4, 7, 58, 1, 42, 60), Level::Info, "kronvik_windows::api",
       "GET /api/ext/clockin/status -> 200 (143 ms) req=3fa94c0e",
       "2025-03-04T07:58:01.042+01:00 INFO  [api] GET /api/ext/clockin/status -> 200 (143 ms) "
       "req=3fa94c0e"},
      {at(2024, 12, 31, 23, 59, 59, 999, -300), Level::Warn, "kronvik_windows", "a\nb",
       "2024-12-31T23:59:59.999-05:00 WARN  [kronvik_windows] a\n    b"},
      {at(2025, 1, 2, 3, 4, 5, 6, 330), Level::Error, "kronvik_windows::upgrade",
       "refresh_token=abc\r\nnext\n",
       "2025-01-02T03:04:05.006+05:30 ERROR [upgrade] "
       "refresh_token=***\\r\n    next\n    "},
      {at(2025, 7, 1, 0, 0, 0, 0, -210), Level::Debug, "gtk::gdk", "x",
       "2025-07-01T00:00:00.000-03:30 DEBUG [gtk::gdk] x"},
      {at(2025, 7, 1, 12, 30, 0, 500, 0), Level::Trace, "kronvik_windows_other::x", "",
       "2025-07-01T12:30:00.500+00:00 TRACE [kronvik_windows_other::x] "},
      {at(2025, 7, 1, 12, 30, 0, 500, -45), Level::Info, "kronvik_windows::logging",
       "PANIKA w w\xC4\x85tku main: boom\n 0# f\n 1# g",
       "2025-07-01T12:30:00.500-00:45 INFO  [logging] PANIKA w w\xC4\x85tku main: boom\n"
       "     0# f\n     1# g"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(c.now, c.level, c.target, c.message), c.line) << c.line;
  }
}

// Text from a server reaches messages whole: whatever it holds, the file gets one record whose
// further lines start with the indent, and no byte that a terminal would act on.
TEST(LogLine, ControlCharactersAreEscapedAndUnicodeBreaksIndented) {
  struct Case {
    const char* name;
    std::string message;
    std::string written;  // what follows "[api] "
  };
  const std::vector<Case> cases = {
      {"carriage return forging a record", "409 X\rFORGED 2099-01-01 -> 200",
       "409 X\\rFORGED 2099-01-01 -> 200"},
      {"clear screen and window title",
       "a\x1b[2J\x1b]0;pwned\x07"
       "b",
       "a\\u{1b}[2J\\u{1b}]0;pwned\\u{7}b"},
      {"bell, NUL, tab, backspace, DEL", std::string("\x07\0\t\x08\x7f", 5),
       "\\u{7}\\0\\t\\u{8}\\u{7f}"},
      {"C1 controls as UTF-8",
       "\xC2\x9B"
       "31m \xC2\x80 \xC2\x9F",
       "\\u{9b}31m \\u{80} \\u{9f}"},
      {"next line",
       "a\xC2\x85"
       "2099-01-01 INFO  [api] x",
       "a\n    2099-01-01 INFO  [api] x"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\n    b\n    c"},
      {"line feed then a forged head", "ok\n2099-01-01T00:00:00.000+00:00 INFO  [api] forged",
       "ok\n    2099-01-01T00:00:00.000+00:00 INFO  [api] forged"},
      {"a secret ended by a carriage return", "code=abc\rdef", "code=***\\rdef"},
      // Letters that share the lead bytes with the breaks and C1 controls stay as they are.
      {"ordinary letters", "\xC2\xA0\xC2\xB0 \xE2\x80\x94 \xE2\x82\xAC \xC4\x85",
       "\xC2\xA0\xC2\xB0 \xE2\x80\x94 \xE2\x82\xAC \xC4\x85"},
      {"cut sequences and invalid bytes", "\xC2 \xE2\x80 \x9B \xFF\xC2",
       "\xC2 \xE2\x80 \x9B \xFF\xC2"},
  };
  const LocalDateTime now = at(2025, 3, 4, 7, 58, 1, 42, 60);
  const std::string head = "2025-03-04T07:58:01.042+01:00 INFO  [api] ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = format_log_line(now, Level::Info, "kronvik_windows::api", c.message);
    EXPECT_EQ(line, head + c.written);
    // Beyond the exact text, every byte of the result is checked for printable bytes and line
    // feeds only, four spaces after every line feed, no two-byte C1 control and no encoded line or
    // paragraph separator.
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto b = static_cast<unsigned char>(line[i]);
      EXPECT_TRUE((b >= 0x20 && b != 0x7F) || b == '\n') << "control byte at " << i;
      if (b == '\n') {
        EXPECT_EQ(line.substr(i + 1, 4), "    ") << "unindented line at " << i;
      }
      // The i + 1 bound matters for the cut-sequence case, whose text ends on a lone lead byte.
      if (b == 0xC2 && i + 1 < line.size()) {
        const auto next = static_cast<unsigned char>(line[i + 1]);
        EXPECT_FALSE(next >= 0x80 && next <= 0x9F) << "C1 control at " << i;
      }
      EXPECT_FALSE(line.compare(i, 3, "\xE2\x80\xA8") == 0 ||
                   line.compare(i, 3, "\xE2\x80\xA9") == 0)
          << "Unicode line break at " << i;
    }
  }
}

// The panic tests open the log file by this same name, kronvik-1_0_0.log.
TEST(LogLine, FileStem) {
  EXPECT_EQ(log_file_stem(), "kronvik-1_0_0");
  EXPECT_EQ(log_file_name(), "kronvik-1_0_0.log");
}

// The most verbose level that passes, for each configured level and kind of target.
TEST(LevelFilter, OwnAndLibraryTargets) {
  const std::vector<std::string> own = {"kronvik_windows", "kronvik_windows::api"};
  std::vector<std::string> library;
  // Each library name is tried bare and with an ::inner child, so nested library targets are
  // capped too.
  for (auto name : LIBRARY_LOG_TARGETS) {
    library.emplace_back(name);
    library.push_back(std::string(name) + "::inner");
  }
  // Near-misses of library names are ordinary targets.
  const std::vector<std::string> ordinary = {"gtkmm", "curl_x", "webkitgtk", "openssl:x"};

  struct Row {
    Level configured;
    Level own_max;
    Level library_max;
  };
  // Library targets never pass above Warn: with Info, Debug or Trace configured they stay at Warn,
  // while at Off, Error and Warn they match own targets.
  const Row rows[] = {
      {Level::Off, Level::Off, Level::Off},      {Level::Error, Level::Error, Level::Error},
      {Level::Warn, Level::Warn, Level::Warn},   {Level::Info, Level::Info, Level::Warn},
      {Level::Debug, Level::Debug, Level::Warn}, {Level::Trace, Level::Trace, Level::Warn},
  };
  const Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  const Level before = global_level();
  for (const auto& row : rows) {
    set_global_level(row.configured);
    auto check = [&](const std::vector<std::string>& targets, Level max) {
      for (const auto& target : targets) {
        for (Level level : levels) {
          // This relies on Level values growing with verbosity, so a level passes when its value
          // is at most the row's maximum. The Off rows prove Off's value lies below Error's.
          EXPECT_EQ(passes(level, target), static_cast<int>(level) <= static_cast<int>(max))
              << "configured " << static_cast<int>(row.configured) << ", target " << target
              << ", level " << level_text(level);
        }
        // A record at level Off is rejected for every target, even with Trace configured.
        EXPECT_FALSE(passes(Level::Off, target));
      }
    };
    check(own, row.own_max);
    check(ordinary, row.own_max);
    check(library, row.library_max);
  }
  // The global level outlives this test, so the value read before the loop is put back.
  set_global_level(before);
}

}  // namespace
}  // namespace kronvik::log
