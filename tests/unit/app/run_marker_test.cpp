// The run marker: how the previous run is classified against the clean-up, what this run
// writes, the exit event, and a second start.
#include "app/run_marker.hpp"

#include <gtest/gtest.h>

#include "log/log_capture.hpp"
#include "platform/ports/fake_clock.hpp"
#include "shell/headless/headless_shell.hpp"
#include "temp_dir.hpp"

namespace kronvik {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;
using Kind = UpgradeOutcome::Kind;
using L = log::Level;

// This is the shared tail of every warning about a run that ended without a clean exit. The
// expected lines in the table append it, so a change to that wording only needs to be made here.
const std::string UNCLEAN =
    " – awaria, zabicie procesu, utrata zasilania albo wyłączenie Windows przy otwartej "
    "aplikacji; szczegóły w liniach tego uruchomienia";

// Builds the successful read result that classify_previous_marker receives, so the table can feed
// marker contents without touching the disk.
platform::FileResult<std::string> marker_text(std::string text) { return text; }
// Builds a failed read. The "no marker" row expects it to give the default PreviousMarker and no
// line, even after a clean-up.
platform::FileResult<std::string> no_marker() {
  return std::unexpected(platform::file_error_from_errno(2));
}

// Every classification against every clean-up outcome that changes the line.
TEST(PreviousRun, ClassificationAndLineAgainstTheCleanUp) {
  // Only pid 500 counts as running, so the "alive" row is the only Alive case. Pid 77 in `old` and
  // the unparsable pid in the last row both fall back to Ended.
  const ProcessAlive alive = [](std::uint32_t pid) { return pid == 500; };
  const std::optional<UpgradeOutcome> none;
  const std::optional<UpgradeOutcome> no_change = UpgradeOutcome::no_change();
  const std::optional<UpgradeOutcome> still = UpgradeOutcome{Kind::StillRunning, {}, "0.9"};
  // no_change() and StillRunning both keep the ended-run warning. Only a Cleaned outcome turns it
  // into the info line below.
  const std::optional<UpgradeOutcome> cleaned = UpgradeOutcome{Kind::Cleaned, {}, "0.9"};
  const std::string old = "run=aa start=t pid=77";
  const std::string ended_warn =
      "poprzednie uruchomienie nie zakończyło się poprawnie (" + old + ")" + UNCLEAN;
  const std::string ended_info = "poprzednia wersja nie zakończyła się sama (" + old +
                                 ") – zwykle zamyka ją instalator aktualizacji";
  // Each row holds the read result, the clean-up outcome, the expected classification and the
  // expected line. A nullopt line means nothing is logged.
  const struct {
    std::string name;
    platform::FileResult<std::string> read;
    std::optional<UpgradeOutcome> upgrade;
    PreviousMarker previous;
    std::optional<ReportLine> line;
  } cases[] = {
      {"no marker", no_marker(), cleaned, {}, std::nullopt},
      {"ended, no clean-up",
       marker_text(old),
       none,
       {PreviousRun::Ended, old},
       ReportLine{L::Warn, ended_warn}},
      {"ended, no change",
       marker_text(old),
       no_change,
       {PreviousRun::Ended, old},
       ReportLine{L::Warn, ended_warn}},
      {"ended, still running",
       marker_text(old),
       still,
       {PreviousRun::Ended, old},
       ReportLine{L::Warn, ended_warn}},
      {"ended after the installer",
       marker_text(old),
       cleaned,
       {PreviousRun::Ended, old},
       ReportLine{L::Info, ended_info}},
      {"trimmed text",
       marker_text("\n " + old + "\r\n"),
       none,
       {PreviousRun::Ended, old},
       ReportLine{L::Warn, ended_warn}},
      {"empty marker",
       marker_text(""),
       none,
       {PreviousRun::Ended, ""},
       ReportLine{L::Warn, "poprzednie uruchomienie nie zakończyło się poprawnie ()" + UNCLEAN}},
      {"alive",
       marker_text("run=bb start=t pid=500"),
       cleaned,
       {PreviousRun::Alive, "run=bb start=t pid=500"},
       ReportLine{L::Warn, "działa już inna instancja aplikacji (run=bb start=t pid=500)"}},
      {"pid not a number",
       marker_text("run=bb pid=5x0"),
       none,
       {PreviousRun::Ended, "run=bb pid=5x0"},
       ReportLine{L::Warn, "poprzednie uruchomienie nie zakończyło się poprawnie (run=bb pid=5x0)" +
                               UNCLEAN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Classification and line are checked separately, so each row pins both steps. "Trimmed text"
    // shows that the stored text loses its surrounding white space and line breaks. "Empty marker"
    // shows that an empty but readable file still counts as Ended, with empty parentheses in the
    // line.
    const auto previous = classify_previous_marker(c.read, alive);
    EXPECT_EQ(previous, c.previous);
    EXPECT_EQ(previous_run_line(previous, c.upgrade), c.line);
  }
}

TEST(RunMarkerStep, WritesThisRunAndLogsThePreviousAfterTheWrite) {
  TempDir tmp;
  const fs::path marker = tmp.path() / "logs" / "running.marker";  // folder not there yet
  platform::FakeClock clock;
  // The one-hour offset appears in the marker's start field as +01:00, so the start time is
  // written as local time with its offset.
  clock.set_utc_offset(std::chrono::minutes(60));
  log::Capture capture(L::Trace);

  // The third argument is the clean-up outcome (none here). The braces carry the liveness check,
  // the clock that the start time comes from, and the pid written into the marker.
  run_marker_step(marker, "3fa94c0e", std::nullopt,
                  {[](std::uint32_t) { return false; }, &clock, 4321});
  EXPECT_EQ(read_text(marker), "run=3fa94c0e start=2025-03-04T08:58:01.042+01:00 pid=4321");
  // No marker existed before this call, so the failed read produces no report line.
  EXPECT_TRUE(capture.messages().empty()) << "first start: no line";

  // The next start finds that marker: its own pid counts too when it runs.
  run_marker_step(marker, "0badf00d", std::nullopt,
                  {[](std::uint32_t pid) { return pid == 4321; }, &clock, 4321});
  // The new run id replaces the old marker. Pid 4321 is alive under the second check, so the old
  // content is reported as another running instance rather than a crashed run.
  EXPECT_EQ(read_text(marker), "run=0badf00d start=2025-03-04T08:58:01.042+01:00 pid=4321");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, L::Warn);
  // The report line goes to the plain target, while the write failure in the next test goes to the
  // run_marker sub-target.
  EXPECT_EQ(capture.records()[0].target, "kronvik_windows");
  EXPECT_EQ(capture.records()[0].message,
            "działa już inna instancja aplikacji (run=3fa94c0e start=2025-03-04T08:58:01.042+01:00 "
            "pid=4321)");
}

TEST(RunMarkerStep, UnwritableMarkerIsOneWarnAndTheStartGoesOn) {
  TempDir tmp;
  // A regular file named logs blocks creating the marker's folder, so both reading and writing the
  // marker fail.
  write_text(tmp.path() / "logs", "a file where the folder should be");
  log::Capture capture(L::Trace);
  // With no readable previous marker there is no previous-run line, even with a Cleaned outcome.
  // The only record is therefore the write warning, and the call returns normally.
  run_marker_step(tmp.path() / "logs" / "running.marker", "3fa94c0e",
                  UpgradeOutcome{Kind::Cleaned, {}, {}},
                  {[](std::uint32_t) { return false; }, nullptr, 0});
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, L::Warn);
  EXPECT_EQ(capture.records()[0].target, "kronvik_windows::run_marker");
  EXPECT_TRUE(
      capture.records()[0].message.starts_with("nie można zapisać znacznika uruchomienia ("))
      << capture.records()[0].message;
}

TEST(RunEvent, ExitLogsAndDeletesTheMarker) {
  TempDir tmp;
  const fs::path marker = tmp.path() / "running.marker";
  const struct {
    std::string name;
    std::optional<fs::path> path;
    bool create_file;
    bool create_folder;  // something that cannot be deleted as a file
    std::vector<std::string> messages;
  } cases[] = {
      {"marker present", marker, true, false, {"zamknięcie aplikacji"}},
      {"marker already gone", marker, false, false, {"zamknięcie aplikacji"}},
      {"no data folder", std::nullopt, false, false, {"zamknięcie aplikacji"}},
      {"not deletable", marker, false, true, {"zamknięcie aplikacji", "nie można usunąć"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty spot, which also clears the folder made by an earlier case.
    fs::remove_all(marker);
    if (c.create_file) write_text(marker, "run=1 start=t pid=1");
    // A non-empty folder at the marker path cannot be removed as a single file, which produces the
    // second logged line.
    if (c.create_folder) fs::create_directories(marker / "x");
    log::Capture capture(L::Trace);
    // The exit line is logged in every case. A marker that is already gone, or no data folder at
    // all, adds nothing.
    on_run_event(c.path, shell::RunEvent::Exit);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), c.messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
      EXPECT_TRUE(messages[i].starts_with(c.messages[i])) << messages[i];
    // Deletion can only be checked where a file was actually made.
    if (c.create_file) {
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

TEST(SecondStart, UnlockIsOnlyLoggedAnythingElseShowsTheWindow) {
  const struct {
    std::vector<std::string> args;
    bool shown;
  } cases[] = {
      {{"/usr/bin/kronvik"}, true},
      {{}, true},
      {{"/usr/bin/kronvik", "--autostart", "--clock-in"}, true},
      {{"/usr/bin/kronvik", "--autostart", "--unlock"}, false},
      {{"/usr/bin/kronvik", "--UNLOCK"}, true},
  };
  for (const auto& c : cases) {
    shell::headless::HeadlessShell shell;
    shell.start();
    log::Capture capture(L::Trace);
    // Any other argument list, including an empty one, shows the main window and logs the shown
    // line.
    on_second_instance(shell, c.args);
    EXPECT_EQ(shell.main_window().visible(), c.shown);
    if (c.shown) {
      EXPECT_TRUE(capture.contains("okno pokazane: ponowne uruchomienie aplikacji"));
    } else {
      // With --unlock the window stays hidden and the only output is this single debug record.
      ASSERT_EQ(capture.records().size(), 1u);
      EXPECT_EQ(capture.records()[0].level, L::Debug);
      EXPECT_EQ(capture.records()[0].target, "kronvik_windows::commands");
      EXPECT_EQ(capture.records()[0].message, "odblokowanie sesji – aplikacja już działa");
    }
  }
}

}  // namespace
}  // namespace kronvik
