/*
 * Clears out a previous version's data when the version file differs from APP_VERSION, and removes
 * temporary files that interrupted atomic writes left behind. Both read the run marker first and
 * leave the folder alone while the process it names still runs, since that process may be using
 * the files. lock_start takes the start lock file with a bounded wait. upgrade_report_lines turns
 * an UpgradeOutcome into log lines for the setup step.
 */
#include "app/upgrade.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "core/json_reader.hpp"
#include "core/utf8.hpp"
#include "log/log_setup.hpp"
#include "log/logging.hpp"
#include "log/redact.hpp"
#include "platform/ports/clock.hpp"
#include "platform/ports/paths.hpp"
#include "platform/ports/processes.hpp"

namespace kronvik {
namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 character at `i` (the text is valid UTF-8: it was read as text).
char32_t next_char(std::string_view text, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  // The lead byte alone gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // else four.
  std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text consumes just its lead byte, so the caller's loop
  // always moves forward.
  if (i + length > text.size()) length = 1;
  char32_t c = length == 1   ? byte
               : length == 2 ? (byte & 0x1F)
               : length == 3 ? (byte & 0x0F)
                             : (byte & 0x07);
  for (std::size_t k = 1; k < length; ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return c;
}

// The tokens of the text, split at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  // start holds the offset where the current token began, or npos between tokens. For "run=a
  // pid=7\n" the tokens are "run=a" and "pid=7"; empty or all-blank text gives none.
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t here = i;
    if (is_white_space(next_char(text, i))) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

std::optional<std::string> read_previous_version(const fs::path& data_dir) {
  auto text = platform::read_text_file(data_dir / VERSION_FILE_NAME);
  // A missing version file yields none, which never equals APP_VERSION, so a folder without one is
  // treated as a version change.
  if (!text) return std::nullopt;
  return std::string(json::trim_unicode_space(*text));
}

// Whether the process that wrote the run marker still runs.
bool marker_process_runs(const fs::path& data_dir, const ProcessAlive& process_alive) {
  auto text = platform::read_text_file(data_dir / LOGS_FOLDER_NAME / RUN_MARKER_FILE_NAME);
  // No marker, or one without a readable pid, means nothing is running.
  if (!text) return false;
  const auto pid = parse_marker_pid(*text);
  return pid && process_alive(*pid);
}

// The entry's last path component, as the report shows it.
std::string entry_name(const fs::path& path) {
  return utf8::repair_each_byte(path.filename().native());
}

// A symbolic link goes as a link (never what it points to); a real folder with all it holds.
platform::FileResult<void> delete_entry(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link to a folder is not a directory here and only
  // the link is removed; a status error also falls through to delete_file.
  const auto status = fs::symlink_status(path, error);
  if (!error && fs::is_directory(status)) return platform::delete_tree(path);
  return platform::delete_file(path);
}

}  // namespace

std::optional<std::uint32_t> parse_marker_pid(std::string_view text) {
  // Only the first token starting with "pid=" decides: "run=a pid=+42" gives 42, while "pid=",
  // "pid=++4", "pid=-4" or "pid=12x" give none even if a later token holds a valid pid.
  for (std::string_view token : split_white_space(text)) {
    if (!token.starts_with("pid=")) continue;
    std::string_view digits = token.substr(4);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::vector<fs::path> stale_data_entries(const std::vector<platform::DirEntry>& listing,
                                         const fs::path& data_dir) {
  // Four entries survive: the version file, the logs folder, the session file and the start lock.
  // Every other entry, folder or file, is stale. Paths are compared as exact native strings, so
  // the listing must be built on the same data_dir.
  const fs::path kept[] = {data_dir / VERSION_FILE_NAME, data_dir / LOGS_FOLDER_NAME,
                           data_dir / SESSION_FILE_NAME, data_dir / START_LOCK_FILE_NAME};
  std::vector<fs::path> stale;
  for (const auto& entry : listing) {
    bool keep = false;
    for (const auto& path : kept) keep = keep || entry.path.native() == path.native();
    if (!keep) stale.push_back(entry.path);
  }
  return stale;
}

platform::FileResult<void> write_version_file(const fs::path& data_dir) {
  if (auto made = platform::make_dirs(data_dir); !made) return made;
  return platform::write_file_atomic(data_dir / VERSION_FILE_NAME, APP_VERSION,
                                     platform::DEFAULT_FILE_MODE);
}

platform::FileLock lock_start(const std::optional<fs::path>& data_dir,
                              std::chrono::milliseconds max_wait) {
  // Without a data folder, or when it cannot be made, the start goes on at once with an empty
  // lock.
  if (!data_dir || !platform::make_dirs(*data_dir)) return {};
  const fs::path path = *data_dir / START_LOCK_FILE_NAME;
  // Before the log facility: the lines go straight into the file.
  auto warn = [&](std::string_view text) {
    log::append_log_line(*data_dir / LOGS_FOLDER_NAME, platform::system_clock().local_now(), text,
                         log::Level::Warn);
  };
  auto taken = platform::lock_file(path, max_wait);
  if (!taken) {
    // Only a timeout is reported, with the wait in seconds (e.g. 5000 ms is printed as 5); any
    // other failure also proceeds without the lock, silently.
    if (taken.error().code == std::errc::timed_out) {
      warn(fmt::format("blokada startu {} jest zajęta od {} s – start idzie dalej bez niej",
                       path.string(), std::chrono::duration<double>(max_wait).count()));
    }
    return {};
  }
  if (taken->replaced != platform::FoundInstead::nothing)
    warn(log::replaced_file_message(path, taken->replaced));
  return std::move(taken->lock);
}

std::optional<UpgradeOutcome> upgrade_data_folder() {
  return upgrade_data_folder(platform::data_dir(), platform::process_alive);
}

std::optional<UpgradeOutcome> upgrade_data_folder(const std::optional<fs::path>& data_dir,
                                                  const ProcessAlive& process_alive) {
  if (!data_dir) return std::nullopt;
  auto previous = read_previous_version(*data_dir);
  if (previous == APP_VERSION) return UpgradeOutcome::no_change();

  std::vector<fs::path> stale;
  // A folder that cannot be listed counts as having nothing stale.
  if (auto listing = platform::list_dir(*data_dir)) stale = stale_data_entries(*listing, *data_dir);
  if (stale.empty()) {
    (void)write_version_file(*data_dir);  // a failure only means the next start looks again
    return UpgradeOutcome::no_change();
  }

  // While the marker's process runs, nothing is deleted and the version file is not written, so
  // the next start looks again.
  if (marker_process_runs(*data_dir, process_alive))
    return UpgradeOutcome{UpgradeOutcome::Kind::StillRunning, {}, std::move(previous)};

  UpgradeOutcome outcome{UpgradeOutcome::Kind::Cleaned, {}, std::move(previous)};
  // A failed deletion is recorded as "name: message" and the loop goes on with the rest.
  for (const auto& path : stale) {
    if (auto deleted = delete_entry(path); !deleted)
      outcome.errors.push_back(fmt::format("{}: {}", entry_name(path), deleted.error().message));
  }
  if (auto written = write_version_file(*data_dir); !written)
    outcome.errors.push_back(fmt::format("{}: {}", VERSION_FILE_NAME, written.error().message));
  return outcome;
}

namespace {
// The name write_file_atomic gives its temporary file: "." + target name + ".tmp-" + suffix.
bool is_temp_file_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  // Searching from index 2 requires at least one character of target name after the dot, and tmp +
  // 5 < size requires a non-empty suffix: ".session.bin.tmp-a1" matches, while ".tmp-a" and
  // ".a.tmp-" do not.
  const auto tmp = name.find(".tmp-", 2);
  return tmp != std::string_view::npos && tmp + 5 < name.size();
}
}  // namespace

std::vector<fs::path> leftover_temp_files(const std::vector<platform::DirEntry>& data_listing,
                                          const std::vector<platform::DirEntry>& logs_listing) {
  std::vector<fs::path> found;
  for (const auto* listing : {&data_listing, &logs_listing}) {
    for (const auto& entry : *listing) {
      // Only top-level entries known to be non-folders are taken; entries of unknown type are left
      // alone.
      if (!entry.type_unknown && !entry.is_dir && is_temp_file_name(entry.path.filename().native()))
        found.push_back(entry.path);
    }
  }
  return found;
}

std::vector<fs::path> remove_leftover_temp_files() {
  return remove_leftover_temp_files(platform::data_dir(), platform::process_alive);
}

std::vector<fs::path> remove_leftover_temp_files(const std::optional<fs::path>& data_dir,
                                                 const ProcessAlive& process_alive) {
  std::vector<fs::path> removed;
  // A live marker process may be mid-write, so its temporary files are kept.
  if (!data_dir || marker_process_runs(*data_dir, process_alive)) return removed;
  auto data_listing = platform::list_dir(*data_dir);
  if (!data_listing) return removed;
  auto logs_listing = platform::list_dir(*data_dir / LOGS_FOLDER_NAME);
  const std::vector<platform::DirEntry> no_logs;
  // A logs folder that cannot be listed is treated as empty; the data folder's own files are still
  // handled.
  for (const auto& path :
       leftover_temp_files(*data_listing, logs_listing ? *logs_listing : no_logs)) {
    if (platform::delete_file(path)) removed.push_back(path);
  }
  return removed;
}

std::vector<ReportLine> upgrade_report_lines(const std::optional<UpgradeOutcome>& outcome) {
  std::vector<ReportLine> lines;
  // None and NoChange produce no lines. StillRunning gives one Warn line; Cleaned gives one Info
  // line plus one Warn line joining every error with "; ".
  if (!outcome || outcome->kind == UpgradeOutcome::Kind::NoChange) return lines;
  const std::string_view previous =
      outcome->previous ? std::string_view(*outcome->previous) : UNKNOWN_PREVIOUS_VERSION;
  if (outcome->kind == UpgradeOutcome::Kind::StillRunning) {
    lines.push_back({log::Level::Warn,
                     fmt::format("pierwsze uruchomienie wersji {} (poprzednia: {}) – poprzednia "
                                 "wersja jeszcze działa, dane usunie następne uruchomienie",
                                 APP_VERSION, previous)});
    return lines;
  }
  lines.push_back({log::Level::Info,
                   fmt::format("pierwsze uruchomienie wersji {} (poprzednia: {}) – usunięto dane "
                               "poprzedniej wersji (logi i sesja zostają)",
                               APP_VERSION, previous)});
  if (!outcome->errors.empty()) {
    lines.push_back(
        {log::Level::Warn, fmt::format("nie udało się usunąć danych poprzedniej wersji: {}",
                                       fmt::join(outcome->errors, "; "))});
  }
  return lines;
}

void report_upgrade_outcome(const std::optional<UpgradeOutcome>& outcome) {
  for (const auto& line : upgrade_report_lines(outcome))
    log::write(line.level, UPGRADE_TARGET, "{}", line.message);
}

}  // namespace kronvik
