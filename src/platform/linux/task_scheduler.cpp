// Nothing on a Linux desktop starts a program at a session unlock; an unlock while the
// program runs is seen by the session listener instead. The port says so and runs nothing.
#include "platform/ports/task_scheduler.hpp"

#include <filesystem>
#include <system_error>

#include "platform/ports/paths.hpp"
#include "platform/ports/processes.hpp"

namespace kronvik::platform {

namespace {

class NoUnlockTaskScheduler final : public TaskScheduler {
 public:
  bool available() const override { return false; }
  std::optional<std::string> env_var(std::string_view name) const override {
    return platform::env_var(name);
  }
  std::expected<std::filesystem::path, std::string> temp_dir() const override {
    std::error_code error;
    auto dir = std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(error.message());
    return dir;
  }
  std::uint32_t process_id() const override { return current_pid(); }
  std::expected<ToolOutcome, std::string> run_tool(const std::filesystem::path&,
                                                   const std::vector<std::string>&) override {
    return std::unexpected(std::string("brak harmonogramu zadań w tym systemie"));
  }
};

}  // namespace

TaskScheduler& task_scheduler() {
  static NoUnlockTaskScheduler scheduler;
  return scheduler;
}

}  // namespace kronvik::platform
