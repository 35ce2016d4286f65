#pragma once
// The run marker (logs/running.marker): written at start, deleted at a clean exit, so the
// next start can tell from a marker left behind that the previous run did not end by
// itself. It only feeds the log. Also the two other callbacks around the process's life:
// the exit event and a second start of the program.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/upgrade.hpp"
#include "platform/ports/clock.hpp"
#include "platform/ports/files.hpp"
#include "shell/shell.hpp"

namespace kronvik {

inline constexpr std::string_view RUN_MARKER_TARGET = "kronvik_windows::run_marker";
inline constexpr std::string_view UNLOCK_WHILE_RUNNING_TEXT =
    "odblokowanie sesji – aplikacja już działa";
inline constexpr std::string_view EXIT_TEXT = "zamknięcie aplikacji";

enum class PreviousRun {
  NoMarker,  // no marker that could be read as UTF-8 text
  Ended,     // read; it names no process id, or one that does not run
  Alive,     // the process it names runs
};

struct PreviousMarker {
  PreviousRun kind = PreviousRun::NoMarker;
  std::string text;  // trimmed of Unicode white space; empty for NoMarker
  friend bool operator==(const PreviousMarker&, const PreviousMarker&) = default;
};

// The previous marker as read (read_text_file's result). Every process id is asked,
// this process's own included.
PreviousMarker classify_previous_marker(const platform::FileResult<std::string>& read,
                                        const ProcessAlive& process_alive);

// "run={run id} start={timestamp} pid={pid}".
std::string marker_content(std::string_view run_id, const platform::LocalDateTime& start,
                           std::uint32_t pid);

// The classification's line (target kronvik_windows); none for NoMarker. An Ended run
// after a clean-up is the installer closing the old version, not a failure.
std::optional<ReportLine> previous_run_line(const PreviousMarker& previous,
                                            const std::optional<UpgradeOutcome>& upgrade);

struct RunMarkerEnvironment {
  ProcessAlive process_alive;
  const platform::Clock* clock = nullptr;  // the system clock when null
  std::uint32_t own_pid = 0;               // the current process when 0
};

// The setup step's marker work: read and classify the previous marker, write this run's
// (atomically; a failure is one Warn line), then log the classification. Never fails.
void run_marker_step(const std::filesystem::path& marker_path, std::string_view run_id,
                     const std::optional<UpgradeOutcome>& upgrade,
                     const RunMarkerEnvironment& environment = {});

// The run loop's callback: at the exit event logs EXIT_TEXT and deletes the marker (a
// marker already gone is fine; any other failure is one Warn line).
void on_run_event(const std::optional<std::filesystem::path>& marker_path, shell::RunEvent event);

// A second start handed over by the single-instance facility: "--unlock" is only logged
// (Debug); anything else brings the main window up.
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args);

}  // namespace kronvik
