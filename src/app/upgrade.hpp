#pragma once
// Clean-up of the data folder at the first start of a new version: everything but
// version.txt, the logs folder, session.bin and the start lock goes, so that an update keeps
// the employee signed in and the log history, and nothing else of an older version stays
// behind. Runs before the configuration is read, under the start lock; writes no log line
// itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logging.hpp"
#include "platform/ports/file_lock.hpp"
#include "platform/ports/files.hpp"

namespace kronvik {

inline constexpr std::string_view APP_VERSION = "1.0.0";
inline constexpr std::string_view VERSION_FILE_NAME = "version.txt";
inline constexpr std::string_view LOGS_FOLDER_NAME = "logs";
inline constexpr std::string_view SESSION_FILE_NAME = "session.bin";
inline constexpr std::string_view RUN_MARKER_FILE_NAME = "running.marker";
// In the data folder; kept by the clean-up, since a waiter holds it open.
inline constexpr std::string_view START_LOCK_FILE_NAME = ".start.lock";
inline constexpr std::string_view UPGRADE_TARGET = "kronvik_windows::upgrade";
// {previous} of the report when version.txt could not be read.
inline constexpr std::string_view UNKNOWN_PREVIOUS_VERSION = "nieznana";

struct UpgradeOutcome {
  enum class Kind {
    NoChange,      // nothing deleted
    StillRunning,  // stale entries, but the process of the run marker still runs
    Cleaned,       // stale entries deleted (failures in errors), version.txt written
  };
  Kind kind = Kind::NoChange;
  // "{name}: {error}" per failed deletion, then "version.txt: {error}"; Cleaned only.
  std::vector<std::string> errors;
  // Trimmed content of version.txt as found; none when it was not readable.
  std::optional<std::string> previous;

  static UpgradeOutcome no_change() { return {}; }
  friend bool operator==(const UpgradeOutcome&, const UpgradeOutcome&) = default;
};

// The first token beginning "pid=" (tokens split at Unicode white space), whose rest is an
// optional "+" and decimal digits with a value up to 4294967295.
std::optional<std::uint32_t> parse_marker_pid(std::string_view text);

// The full paths of the entries that are not one of the kept paths (version.txt, logs,
// session.bin and the start lock, compared exactly, letter case included), in the listing's
// order; unreadable entries are skipped.
std::vector<std::filesystem::path> stale_data_entries(
    const std::vector<platform::DirEntry>& listing, const std::filesystem::path& data_dir);

// Creates the data folder with its parents, then writes version.txt (exactly APP_VERSION,
// no line end) atomically.
platform::FileResult<void> write_version_file(const std::filesystem::path& data_dir);

using ProcessAlive = std::function<bool(std::uint32_t pid)>;

// Two starts at the same moment (the session's start entry and a click) would both clean up
// before either holds the single-instance name or the run marker, and one could remove the
// other's half-written files. The start lock makes the second wait: taken before the
// clean-up, held until this start has written its run marker (the setup step), handed over to
// the running instance, or is about to show a configuration error. Creates the data folder
// for it. None without a data folder or when the lock file cannot be opened or locked, and
// none when another start has held it for all of `max_wait` (stopped or hung while holding
// it): the start then goes on without it, in the last case after a Warn line written straight
// into the log file. A link or someone else's file in the lock's place is made anew, also
// with a Warn line.
inline constexpr std::chrono::milliseconds START_LOCK_WAIT{5000};
platform::FileLock lock_start(const std::optional<std::filesystem::path>& data_dir,
                              std::chrono::milliseconds max_wait = START_LOCK_WAIT);

// The clean-up of the data folder; none when there is no data folder. Never fails.
std::optional<UpgradeOutcome> upgrade_data_folder();
std::optional<UpgradeOutcome> upgrade_data_folder(
    const std::optional<std::filesystem::path>& data_dir, const ProcessAlive& process_alive);

// Temporary files of atomic writes (".{name}.tmp-{suffix}", e.g. ".session.bin.tmp-Ab12Cd")
// that a kill left in the data folder or its logs folder, in the listings' order.
std::vector<std::filesystem::path> leftover_temp_files(
    const std::vector<platform::DirEntry>& data_listing,
    const std::vector<platform::DirEntry>& logs_listing);

// Removes them at start, unless the process of the run marker still runs (its writes may be
// under way). Returns what was removed; failures are skipped. Writes no log line.
std::vector<std::filesystem::path> remove_leftover_temp_files();
std::vector<std::filesystem::path> remove_leftover_temp_files(
    const std::optional<std::filesystem::path>& data_dir, const ProcessAlive& process_alive);

struct ReportLine {
  log::Level level;
  std::string message;
  friend bool operator==(const ReportLine&, const ReportLine&) = default;
};
// The lines that report the outcome (nothing for none or NoChange).
std::vector<ReportLine> upgrade_report_lines(const std::optional<UpgradeOutcome>& outcome);
// Logs them under UPGRADE_TARGET.
void report_upgrade_outcome(const std::optional<UpgradeOutcome>& outcome);

}  // namespace kronvik
