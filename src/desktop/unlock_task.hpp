#pragma once
// The unlock task: one scheduled task per user, triggered by a session unlock, that starts
// the program with --unlock. It follows the start entry: installed when the start with the
// session is turned on, removed when turned off, and brought in line at every start.
// The task definition, its file, the tool's argument lists and its error texts are portable;
// the platform only runs the tool (see platform/ports/task_scheduler.hpp).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ports/autostart_entry.hpp"
#include "platform/ports/task_scheduler.hpp"

namespace kronvik {

inline constexpr std::string_view UNLOCK_TASK_PREFIX = "Kronvik-";
// The namespace of the Task Scheduler task schema (version 1.2 definitions).
inline constexpr std::string_view TASK_NAMESPACE =
    "http://schemas.microsoft.com/windows/2004/02/mit/task";
inline constexpr std::string_view USERNAME_MISSING_TEXT = "brak zmiennej USERNAME";
// Logged once by the sync where the platform has no unlock task.
inline constexpr std::string_view NO_UNLOCK_TASK_TEXT =
    "zadanie uruchamiania po odblokowaniu: niedostępne w tym systemie – odblokowanie sesji "
    "zauważy działająca aplikacja";

using TaskResult = std::expected<void, std::string>;

// ---- Text helpers (shared with the start entry's command text) ------------------------------

// The next code point of a UTF-8 text at `pos` (advanced past it); an invalid sequence gives
// U+FFFD and advances past its maximal invalid part, as lossy decoders do.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// The text with invalid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

struct CurrentUser {
  std::string name;
  std::optional<std::string> domain;  // none when missing or empty
  friend bool operator==(const CurrentUser&, const CurrentUser&) = default;
};

// USERNAME (required; empty accepted) and USERDOMAIN (optional; empty = none).
std::expected<CurrentUser, std::string> current_user(const platform::TaskScheduler& scheduler);

// "Kronvik-{user name}", the raw name.
std::string unlock_task_name(const CurrentUser& user);
// "{domain}\{name}" or the name alone.
std::string task_user_id(const CurrentUser& user);

// The task definition with the escaped user id and program path and "--unlock".
std::string unlock_task_xml(std::string_view user_id, std::string_view program_path);
// FF FE, then the text as UTF-16LE (invalid UTF-8 as U+FFFD; beyond the BMP as pairs).
std::string utf16le_file_bytes(std::string_view utf8_text);
// "kronvik-task-{pid}.xml" in the folder.
std::filesystem::path task_file_path(const std::filesystem::path& temp_dir, std::uint32_t pid);

// {SystemRoot}\System32\schtasks.exe, or the bare name when SystemRoot is unset.
std::filesystem::path schtasks_program(const std::optional<std::string>& system_root);
std::vector<std::string> create_task_args(std::string_view task_name, std::string_view task_file);
std::vector<std::string> query_task_args(std::string_view task_name);
std::vector<std::string> delete_task_args(std::string_view task_name);
// "schtasks {first argument}: exit code: {code} {errors}": code decimal, or 0x and lowercase
// hex when its highest bit is set; errors decoded as UTF-8 (invalid bytes as U+FFFD), trimmed.
std::string schtasks_exit_text(std::string_view first_arg, std::uint32_t exit_code,
                               std::string_view standard_error);

// Runs the tool; a non-zero exit is an error with the text above.
TaskResult run_schtasks(platform::TaskScheduler& scheduler, const std::vector<std::string>& args);

// Where the scheduler is not available, both do nothing and succeed.
TaskResult install_unlock_task(platform::TaskScheduler& scheduler, std::string_view program_path);
TaskResult remove_unlock_task(platform::TaskScheduler& scheduler);

// Warn "zadanie uruchamiania po odblokowaniu: {error}" under kronvik_windows::autostart on an
// error; nothing on success.
void log_unlock_task_result(const TaskResult& result);

// Brings the task in line with the start entry (body of a detached start-up thread; blocking).
// Where the scheduler is not available it logs NO_UNLOCK_TASK_TEXT once (Info) and ends.
void sync_unlock_task(platform::AutostartEntry& entry, platform::TaskScheduler& scheduler);
void sync_unlock_task();  // with the process's entry and scheduler

}  // namespace kronvik
