/*
 * Classifies the marker a previous run left and replaces it. run_marker_step reads the old marker,
 * writes this run's, then logs what classify_previous_marker and previous_run_line made of the old
 * one; on_run_event deletes the marker at a clean exit. The pid in a marker is read with
 * parse_marker_pid, the same parser the data-folder clean-up uses.
 */
#include "app/run_marker.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/autostart.hpp"
#include "commands/commands.hpp"
#include "core/json_reader.hpp"
#include "ui/window.hpp"
#include "platform/ports/processes.hpp"

namespace kronvik {

PreviousMarker classify_previous_marker(const platform::FileResult<std::string>& read,
                                        const ProcessAlive& process_alive) {
  // An unreadable or missing marker is NoMarker with empty text.
  if (!read) return {};
  PreviousMarker previous{PreviousRun::Ended, std::string(json::trim_unicode_space(*read))};
  const auto pid = parse_marker_pid(previous.text);
  // A marker with no readable pid, or one whose process is gone, stays Ended.
  if (pid && process_alive(*pid)) previous.kind = PreviousRun::Alive;
  return previous;
}

std::string marker_content(std::string_view run_id, const platform::LocalDateTime& start,
                           std::uint32_t pid) {
  return fmt::format("run={} start={} pid={}", run_id, log::format_timestamp(start), pid);
}

std::optional<ReportLine> previous_run_line(const PreviousMarker& previous,
                                            const std::optional<UpgradeOutcome>& upgrade) {
  switch (previous.kind) {
    case PreviousRun::NoMarker:
      return std::nullopt;
    case PreviousRun::Alive:
      return ReportLine{log::Level::Warn,
                        fmt::format("działa już inna instancja aplikacji ({})", previous.text)};
    case PreviousRun::Ended:
      break;
  }
  // Ended after a Cleaned upgrade is logged at Info, since the old version was expected to be
  // stopped; any other Ended is a Warn.
  if (upgrade && upgrade->kind == UpgradeOutcome::Kind::Cleaned) {
    return ReportLine{log::Level::Info,
                      fmt::format("poprzednia wersja nie zakończyła się sama ({}) – zwykle "
                                  "zamyka ją instalator aktualizacji",
                                  previous.text)};
  }
  return ReportLine{
      log::Level::Warn,
      fmt::format("poprzednie uruchomienie nie zakończyło się poprawnie ({}) – awaria, zabicie "
                  "procesu, utrata zasilania albo wyłączenie Windows przy otwartej aplikacji; "
                  "szczegóły w liniach tego uruchomienia",
                  previous.text)};
}

void run_marker_step(const std::filesystem::path& marker_path, std::string_view run_id,
                     const std::optional<UpgradeOutcome>& upgrade,
                     const RunMarkerEnvironment& environment) {
  // The start time is taken before anything is read or written, so the marker records when the
  // step began.
  const platform::Clock& clock = environment.clock ? *environment.clock : platform::system_clock();
  const auto start = clock.local_now();
  const ProcessAlive& alive =
      environment.process_alive ? environment.process_alive : ProcessAlive(platform::process_alive);
  const std::uint32_t pid = environment.own_pid ? environment.own_pid : platform::current_pid();

  // The old marker must be read before this run's is written: read afterwards it would name this
  // process, which is alive, and every start would be classified Alive.
  const auto previous = classify_previous_marker(platform::read_text_file(marker_path), alive);

  auto written = [&]() -> platform::FileResult<void> {
    if (marker_path.has_parent_path()) {
      if (auto made = platform::make_dirs(marker_path.parent_path()); !made) return made;
    }
    return platform::write_file_atomic(marker_path, marker_content(run_id, start, pid),
                                       platform::DEFAULT_FILE_MODE);
  }();
  // A failed write is only logged; the classification is still reported below.
  if (!written) {
    log::warn(RUN_MARKER_TARGET, "nie można zapisać znacznika uruchomienia ({})",
              written.error().message);
  }

  if (auto line = previous_run_line(previous, upgrade))
    log::write(line->level, log::MAIN_TARGET, "{}", line->message);
}

void on_run_event(const std::optional<std::filesystem::path>& marker_path, shell::RunEvent event) {
  // Every other run event is ignored; the exit line is logged even when there is no marker path.
  if (event != shell::RunEvent::Exit) return;
  log::info(log::MAIN_TARGET, "{}", EXIT_TEXT);
  if (!marker_path) return;
  if (auto deleted = platform::delete_file(*marker_path);
      !deleted && !deleted.error().not_found()) {
    log::warn(RUN_MARKER_TARGET, "nie można usunąć znacznika uruchomienia ({})",
              deleted.error().message);
  }
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args) {
  // Any argument equal to UNLOCK_SWITCH turns the whole hand-over into one log line, and the
  // window is not shown.
  if (std::ranges::find(args, UNLOCK_SWITCH) != args.end()) {
    log::debug(COMMANDS_TARGET, "{}", UNLOCK_WHILE_RUNNING_TEXT);
    return;
  }
  show_main_window(shell, show_reason::SECOND_START);
}

}  // namespace kronvik
