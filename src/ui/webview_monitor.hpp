#pragma once
// The webview crash monitor: one log line per failed webview process, and a reload of
// the page when the renderer died or hung, at most MAX_RENDERER_RELOADS times a run.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace kronvik {

inline constexpr std::uint32_t MAX_RENDERER_RELOADS = 3;

inline constexpr std::array<std::string_view, 10> PROCESS_FAILED_KINDS = {
    "browser_process_exited",      "render_process_exited",       "render_process_unresponsive",
    "frame_render_process_exited", "utility_process_exited",      "sandbox_helper_process_exited",
    "gpu_process_exited",          "ppapi_plugin_process_exited", "ppapi_broker_process_exited",
    "unknown_process_exited"};

inline constexpr std::array<std::string_view, 7> PROCESS_FAILED_REASONS = {
    "unexpected",    "unresponsive",  "terminated",     "crashed",
    "launch_failed", "out_of_memory", "profile_deleted"};

// Kind values that mean the page's renderer is gone or hung.
inline constexpr std::int32_t KIND_RENDER_PROCESS_EXITED = 1;
inline constexpr std::int32_t KIND_RENDER_PROCESS_UNRESPONSIVE = 2;

// The table's name for the value, or "unknown({value})".
std::string process_failure_name(std::span<const std::string_view> table, std::int32_t value);

// "kind=… reason=… exit_code=-1 (0xFFFFFFFF) proces=… moduł=…", each part only when known.
std::string describe_process_failure(const shell::ProcessFailure& failure);

// The handler with its reload budget; one per attachment.
class ProcessFailedMonitor {
 public:
  void on_process_failed(shell::Window& webview, const shell::ProcessFailure& failure);
  std::uint32_t reloads_left() const { return reloads_left_.load(); }

 private:
  // Takes one reload unless none is left.
  bool take_reload();
  std::atomic<std::uint32_t> reloads_left_{MAX_RENDERER_RELOADS};
};

// Setup step: attaches a monitor to the webview of the window "main"; nothing happens
// (and nothing is logged) without that window. Failures are logged, never returned.
void attach_process_failed_monitor(shell::Shell& shell);

}  // namespace kronvik
