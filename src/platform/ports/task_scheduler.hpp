#pragma once
// The system's task scheduler, as far as the unlock task needs it: the user's environment,
// a temporary folder for the task file, and running the scheduler's command-line tool.
// Everything else (the task XML, its UTF-16 file, the argument lists, exit-code texts) is
// portable code in kronvik/unlock_task.
//
// Linux: nothing on the desktop starts a program at a session unlock, so the port reports
// that it has no unlock task (available() is false) and is never asked to run anything.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kronvik::platform {

struct ToolOutcome {
  std::uint32_t exit_code = 0;
  std::string standard_error;  // raw bytes as captured
};

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // False where the platform has no session-unlock task.
  virtual bool available() const = 0;
  // A variable of the user's environment; none when unset or not valid text.
  virtual std::optional<std::string> env_var(std::string_view name) const = 0;
  // The user's temporary folder, or the system's error text.
  virtual std::expected<std::filesystem::path, std::string> temp_dir() const = 0;
  virtual std::uint32_t process_id() const = 0;
  // Starts `program` with the arguments (each one argument, no shell, no window, no standard
  // input, standard output and error captured) and waits for it to end. An error text when it
  // cannot be started.
  virtual std::expected<ToolOutcome, std::string> run_tool(
      const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
};

// The process's task scheduler.
TaskScheduler& task_scheduler();

}  // namespace kronvik::platform
