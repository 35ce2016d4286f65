/*
 * Turns each failed webview process into one log line and reloads the page while a shared budget
 * lasts, but only when the failure is a renderer exit or hang. describe_process_failure builds the
 * line by mapping the numeric kind and reason through the header's name tables with
 * process_failure_name. attach_process_failed_monitor gives the shell a callback that owns a
 * shared ProcessFailedMonitor. take_reload spends that monitor's budget with compare-and-swap, so
 * failure callbacks arriving together cannot spend more than MAX_RENDERER_RELOADS.
 */
#include "ui/webview_monitor.hpp"

#include <fmt/format.h>

#include <memory>

#include "log/logging.hpp"

namespace kronvik {
namespace {

constexpr std::string_view TARGET = "kronvik_windows::webview_monitor";

// Last path component; Windows and POSIX separators alike.
std::string_view file_name_of(std::string_view path) {
  // find_last_of matches either separator, so "C:\\x\\y.dll" gives "y.dll", and a path with no
  // separator is returned whole.
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string process_failure_name(std::span<const std::string_view> table, std::int32_t value) {
  // Negative or past-the-end values fall through to "unknown(...)": with the 10-entry kinds table,
  // 9 gives "unknown_process_exited" but 10 gives "unknown(10)".
  if (value >= 0 && static_cast<std::size_t>(value) < table.size()) {
    return std::string(table[static_cast<std::size_t>(value)]);
  }
  return fmt::format("unknown({})", value);
}

std::string describe_process_failure(const shell::ProcessFailure& failure) {
  std::string line = "kind=" + process_failure_name(PROCESS_FAILED_KINDS, failure.kind);
  if (failure.reason)
    line += " reason=" + process_failure_name(PROCESS_FAILED_REASONS, *failure.reason);
  if (failure.exit_code) {
    // The code is printed both signed and as its 32-bit pattern, so -1 appears as "-1
    // (0xFFFFFFFF)".
    line += fmt::format(" exit_code={} (0x{:08X})", *failure.exit_code,
                        static_cast<std::uint32_t>(*failure.exit_code));
  }
  // An empty description is left out, the same as an absent one.
  if (failure.process_description && !failure.process_description->empty()) {
    line += " proces=" + *failure.process_description;
  }
  if (failure.failure_module_path) {
    auto name = file_name_of(*failure.failure_module_path);
    // A module path that ends in a separator gives an empty name, and that part is skipped.
    if (!name.empty()) line += " moduł=" + std::string(name);
  }
  return line;
}

bool ProcessFailedMonitor::take_reload() {
  // On failure compare_exchange_weak writes the current value back into left, even on a spurious
  // failure, so each retry works from a fresh count. Stopping at zero keeps the unsigned counter
  // from wrapping.
  std::uint32_t left = reloads_left_.load();
  while (true) {
    if (left == 0) return false;
    if (reloads_left_.compare_exchange_weak(left, left - 1)) return true;
  }
}

void ProcessFailedMonitor::on_process_failed(shell::Window& webview,
                                             const shell::ProcessFailure& failure) {
  log::error(TARGET, "WebView2: awaria procesu {}", describe_process_failure(failure));
  // Only kinds 1 (renderer exited) and 2 (renderer unresponsive) go on to a reload. Every other
  // kind is logged and leaves the budget untouched.
  if (failure.kind != KIND_RENDER_PROCESS_EXITED &&
      failure.kind != KIND_RENDER_PROCESS_UNRESPONSIVE) {
    return;
  }
  // Once three reloads are spent, each later renderer failure only logs this message.
  if (!take_reload()) {
    log::error(TARGET, "WebView2: wyczerpany limit {} przeładowań – potrzebny restart aplikacji",
               MAX_RENDERER_RELOADS);
    return;
  }
  log::warn(TARGET, "WebView2: przeładowuję stronę po awarii renderera");
  // The unit stays spent whether or not the reload works.
  if (auto reloaded = webview.reload_page(); !reloaded) {
    log::error(TARGET, "WebView2: przeładowanie nie powiodło się ({})", reloaded.error());
  }
}

void attach_process_failed_monitor(shell::Shell& shell) {
  shell::Window* window = shell.find_window("main");
  // Without a "main" window nothing is attached and nothing is logged.
  if (!window) return;
  // The callback captures the shared_ptr by value, which keeps the monitor and its budget alive as
  // long as any copy of the callback exists. Each call starts a fresh budget of three.
  auto monitor = std::make_shared<ProcessFailedMonitor>();
  auto attached = shell.watch_webview_processes(
      *window, [monitor](shell::Window& webview, const shell::ProcessFailure& failure) {
        monitor->on_process_failed(webview, failure);
      });
  if (!attached) {
    // The failure is only logged at warn level; the caller learns nothing.
    log::warn(TARGET, "WebView2: nie można podpiąć monitora awarii ({})", attached.error());
    return;
  }
  log::debug(TARGET, "WebView2: monitor awarii procesów podpięty");
}

}  // namespace kronvik
