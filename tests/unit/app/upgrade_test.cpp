// The data folder's clean-up after a version change: what goes, what stays, when nothing
// may be touched, and the report lines.
#include "app/upgrade.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "temp_dir.hpp"

namespace kronvik {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;
using Kind = UpgradeOutcome::Kind;

// The table fixes how the pid is read from a marker. A token must start with a lower-case pid= and
// may have one optional plus sign, then decimal digits up to the largest 32-bit unsigned value. A
// value one larger, a minus sign, a second plus or a trailing letter all give none.
TEST(ParseMarkerPid, Table) {
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"run=3fa94c0e start=2025-03-04T07:58:01.042+01:00 pid=1234", 1234},
      {"pid=+1234", 1234},
      {"pid=4294967295", 4294967295u},
      {"pid=4294967296", std::nullopt},
      {"pid=-5", std::nullopt},
      {"pid=", std::nullopt},
      {"pid=+", std::nullopt},
      {"pid=++5", std::nullopt},
      {"pid=12x", std::nullopt},
      {"PID=1234", std::nullopt},
      {"run=x", std::nullopt},
      {"", std::nullopt},
      // Only the first pid= token counts, even when it is not a number.
      {"pid=abc pid=77", std::nullopt},
      {"xpid=5 pid=6", 6},
      // Any Unicode white space separates tokens (here U+00A0 and U+3000).
      {"run=a\u00A0pid=42", 42},
      {"run=a\u3000pid=43\tstart=x", 43},
      // Within a token a non-breaking space is not a digit.
      {"pid=4\u00A0", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_marker_pid(c.text), c.pid) << c.text;
}

// Returns the bare names of a folder's direct entries as a set, so tests can compare what a folder
// holds regardless of order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Returns a liveness check under which only running_pid counts as running. alive_if(0) makes every
// marker pid used in these tests look ended.
ProcessAlive alive_if(std::uint32_t running_pid) {
  return [running_pid](std::uint32_t pid) { return pid == running_pid; };
}

// Without a data folder the clean-up returns nullopt and must not even ask whether a process is
// alive.
TEST(UpgradeDataFolder, NoDataFolderTouchesNothing) {
  bool asked = false;
  EXPECT_EQ(upgrade_data_folder(std::nullopt,
                                [&](std::uint32_t) {
                                  asked = true;
                                  return true;
                                }),
            std::nullopt);
  EXPECT_FALSE(asked);
}

// A missing folder counts as a first installation. It is created holding only version.txt with the
// current version, and the outcome is no_change, which produces no report line.
TEST(UpgradeDataFolder, FirstInstallationCreatesFolderAndVersion) {
  TempDir tmp;
  const fs::path data = tmp.path() / "share" / "com.lumetra.kronvik.windows";
  EXPECT_EQ(upgrade_data_folder(data, alive_if(0)), UpgradeOutcome::no_change());
  EXPECT_EQ(read_text(data / "version.txt"), "1.0.0");
  EXPECT_EQ(names_in(data), std::set<std::string>{"version.txt"});
}

TEST(UpgradeDataFolder, SameVersionLooksAtNothingElse) {
  // The stored version is trimmed before comparison, including a non-breaking space, so all three
  // spellings match. A match leaves stale files and the version file exactly as they were.
  for (std::string_view stored : {"1.0.0", "1.0.0\r\n", " \u00A01.0.0\n"}) {
    TempDir tmp;
    write_text(tmp.path() / "version.txt", stored);
    write_text(tmp.path() / "stale.txt", "x");
    EXPECT_EQ(upgrade_data_folder(tmp.path(), alive_if(0)), UpgradeOutcome::no_change());
    EXPECT_TRUE(fs::exists(tmp.path() / "stale.txt")) << stored;
    EXPECT_EQ(read_text(tmp.path() / "version.txt"), stored) << "not rewritten";
  }
}

// When the older version left only kept entries, only version.txt is rewritten and the outcome
// stays no_change, so nothing is logged.
TEST(UpgradeDataFolder, OnlyKeptEntriesRewritesVersionSilently) {
  TempDir tmp;
  write_text(tmp.path() / "version.txt", "0.9.0");
  write_text(tmp.path() / "session.bin", "secret");
  write_text(tmp.path() / "logs" / "kronvik-0_9_0.log", "old");
  EXPECT_EQ(upgrade_data_folder(tmp.path(), alive_if(0)), UpgradeOutcome::no_change());
  EXPECT_EQ(read_text(tmp.path() / "version.txt"), "1.0.0");
  EXPECT_EQ(read_text(tmp.path() / "session.bin"), "secret");
}

// A data folder after an older version: kept entries, stale files and folders, a folder
// whose name differs from "logs" only in case, and symbolic links pointing out of the folder
// (to a folder and to a file) and nowhere.
struct OldFolder {
  // tmp is declared first so that it exists before data and outside, which are built from its
  // path.
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path outside = tmp.path() / "outside";

  OldFolder() {
    write_text(data / "version.txt", "0.9.0\n");
    write_text(data / "session.bin", "secret");
    write_text(data / "logs" / "kronvik-1_0_0.log", "history");
    write_text(data / ".start.lock", "");
    write_text(data / "tray-hint-shown", "");
    write_text(data / "Logs" / "x.log", "stale");
    write_text(data / "EBWebView" / "Default" / "Cache" / "f", "cache");
    write_text(outside / "keep.txt", "not ours");
    fs::create_directory_symlink(outside, data / "link-to-folder");
    fs::create_symlink(outside / "keep.txt", data / "link-to-file");
    fs::create_symlink(tmp.path() / "missing", data / "dangling");
    // A link inside a stale folder, pointing out of it.
    fs::create_directory_symlink(outside, data / "EBWebView" / "inner-link");
  }
  void write_marker(std::string_view text) { write_text(data / "logs" / "running.marker", text); }
};

TEST(UpgradeDataFolder, CleansStaleEntriesAndKeepsTheRest) {
  OldFolder old;
  old.write_marker("run=1 start=x pid=4242");
  const auto outcome = upgrade_data_folder(old.data, alive_if(99));  // 4242 has ended
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (UpgradeOutcome{Kind::Cleaned, {}, "0.9.0"}));
  // The start lock stays: a start that waits for it holds the file open.
  EXPECT_EQ(names_in(old.data),
            (std::set<std::string>{"version.txt", "session.bin", "logs", ".start.lock"}));
  EXPECT_EQ(read_text(old.data / "version.txt"), "1.0.0");
  EXPECT_EQ(read_text(old.data / "session.bin"), "secret");
  EXPECT_EQ(read_text(old.data / "logs" / "kronvik-1_0_0.log"), "history");
  // The marker survives because the whole logs folder is kept. The Logs folder, whose name differs
  // only in case, is removed as stale, as the exact name set above shows.
  EXPECT_TRUE(fs::exists(old.data / "logs" / "running.marker"));
  // Links went as links: what they pointed to is untouched.
  EXPECT_EQ(read_text(old.outside / "keep.txt"), "not ours");
  EXPECT_EQ(names_in(old.outside), std::set<std::string>{"keep.txt"});
}

TEST(UpgradeDataFolder, MarkerDecidesWhetherThePreviousProcessStillRuns) {
  const struct {
    std::optional<std::string_view> marker;  // none: no marker file
    Kind expected;
  } cases[] = {
      {"run=1 start=x pid=4242", Kind::StillRunning},  // the process still runs
      {"run=1 start=x pid=+4242", Kind::StillRunning},
      {"run=1 start=x pid=77", Kind::Cleaned},  // another id, not running
      {"run=1 start=x pid=-4242", Kind::Cleaned},
      {"run=1 start=x", Kind::Cleaned},
      {"", Kind::Cleaned},
      {std::nullopt, Kind::Cleaned},
      {"pid=4242 \xFF", Kind::Cleaned},  // not UTF-8: unreadable as text
  };
  for (const auto& c : cases) {
    OldFolder old;
    if (c.marker) old.write_marker(*c.marker);
    // Only 4242 counts as running, so a marker with that pid, with or without a plus sign, gives
    // StillRunning. Any other pid, a missing, empty or pid-less marker, or text that is not valid
    // UTF-8 gives Cleaned.
    const auto outcome = upgrade_data_folder(old.data, alive_if(4242));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, c.expected) << c.marker.value_or("(none)");
    // The previous version is reported for both outcomes, without the trailing line break stored
    // in the file.
    EXPECT_EQ(outcome->previous, "0.9.0");
    if (c.expected == Kind::StillRunning) {
      // When the old process runs, nothing is removed. The stale hint file is checked as a sample
      // of what would otherwise have gone.
      EXPECT_TRUE(fs::exists(old.data / "tray-hint-shown"));
      EXPECT_EQ(read_text(old.data / "version.txt"), "0.9.0\n") << "left for a later start";
    }
  }
}

// Whether version.txt is missing or unreadable, the previous version is unknown (nullopt), and the
// stale entries are still cleaned.
TEST(UpgradeDataFolder, UnreadableVersionIsUnknown) {
  for (std::optional<std::string_view> version :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"\xC3\x28"}}) {
    OldFolder old;
    fs::remove(old.data / "version.txt");
    if (version) write_text(old.data / "version.txt", *version);
    const auto outcome = upgrade_data_folder(old.data, alive_if(0));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Kind::Cleaned);
    EXPECT_EQ(outcome->previous, std::nullopt);
  }
}

// A run killed between writing a state file's temporary copy and renaming it leaves the copy.
TEST(LeftoverTempFiles, RemovedUnlessTheMarkedProcessStillRuns) {
  // Both passes build the same tree. They differ only in whether the marker's pid 4242 is running.
  for (const bool still_running : {false, true}) {
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    // A leftover needs a leading dot, a name, .tmp- and a non-empty suffix. Each of the first four
    // other names breaks one of these rules; version.txt and .start.lock are ordinary kept files.
    const std::set<std::string> ours = {".session.bin.tmp-Ab12Cd", ".version.txt.tmp-x"};
    const std::set<std::string> others = {"session.bin", ".tmp-x", ".session.bin.tmp-",
                                          "session.bin.tmp-Ab12Cd", "version.txt",
                                          ".start.lock"};
    for (const auto& name : ours) write_text(data / name, "half");
    for (const auto& name : others) write_text(data / name, "kept");
    fs::create_directories(data / ".cache.tmp-dir");  // a folder is never one of them
    // This half-written copy carries an empty pid. The run/keep decision follows running.marker,
    // because in the running pass this copy is kept as well.
    write_text(data / "logs" / ".running.marker.tmp-Qw34Er", "run=2 start=x pid=");
    write_text(data / "logs" / "running.marker", "run=1 start=x pid=4242");
    write_text(data / "logs" / "kronvik-1_0_0.log", "history");

    // Returns the full paths of the removed files, looking in both the data folder and its logs
    // folder.
    const auto removed = remove_leftover_temp_files(data, alive_if(still_running ? 4242 : 0));

    std::set<std::string> removed_names;
    for (const auto& path : removed) removed_names.insert(path.filename());
    std::set<std::string> data_names = others;
    data_names.insert({"logs", ".cache.tmp-dir"});
    std::set<std::string> logs_names = {"running.marker", "kronvik-1_0_0.log"};
    if (still_running) {
      // While the marked process runs, no leftover in either folder is removed.
      EXPECT_EQ(removed_names, std::set<std::string>{}) << "its writes may be under way";
      data_names.insert(ours.begin(), ours.end());
      logs_names.insert(".running.marker.tmp-Qw34Er");
    } else {
      std::set<std::string> expected = ours;
      expected.insert(".running.marker.tmp-Qw34Er");
      EXPECT_EQ(removed_names, expected);
    }
    EXPECT_EQ(names_in(data), data_names) << still_running;
    EXPECT_EQ(names_in(data / "logs"), logs_names) << still_running;
  }
  // With no data folder, nothing is removed and the list is empty.
  EXPECT_EQ(remove_leftover_temp_files(std::nullopt, alive_if(0)), std::vector<fs::path>{});
}

// Neither nullopt nor no_change produces a line. Cleaned gives one info line naming the previous
// version, or the unknown word when there is none. When there were errors, Cleaned also gives one
// warning that joins every error with "; ". StillRunning gives a single warning.
TEST(UpgradeReport, Lines) {
  using L = log::Level;
  const struct {
    std::optional<UpgradeOutcome> outcome;
    std::vector<ReportLine> lines;
  } cases[] = {
      {std::nullopt, {}},
      {UpgradeOutcome::no_change(), {}},
      {UpgradeOutcome{Kind::Cleaned, {}, "0.9.0"},
       {{L::Info,
         "pierwsze uruchomienie wersji 1.0.0 (poprzednia: 0.9.0) – usunięto dane poprzedniej "
         "wersji (logi i sesja zostają)"}}},
      {UpgradeOutcome{Kind::Cleaned,
                      {"EBWebView: Device or resource busy (os error 16)",
                       "version.txt: Read-only file system (os error 30)"},
                      std::nullopt},
       {{L::Info,
         "pierwsze uruchomienie wersji 1.0.0 (poprzednia: nieznana) – usunięto dane poprzedniej "
         "wersji (logi i sesja zostają)"},
        {L::Warn,
         "nie udało się usunąć danych poprzedniej wersji: EBWebView: Device or resource busy (os "
         "error 16); version.txt: Read-only file system (os error 30)"}}},
      {UpgradeOutcome{Kind::StillRunning, {}, "0.9.0"},
       {{L::Warn,
         "pierwsze uruchomienie wersji 1.0.0 (poprzednia: 0.9.0) – poprzednia wersja jeszcze "
         "działa, dane usunie następne uruchomienie"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(upgrade_report_lines(c.outcome), c.lines);
}

}  // namespace
}  // namespace kronvik
