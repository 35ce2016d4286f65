#include "platform/ports/processes.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace kronvik::platform {

namespace {
// The largest pid the kernel hands out; the compile-time limit when the file is unreadable.
std::uint32_t pid_max() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  std::uint32_t value = 0;
  if (file >> value && value > 0) return value;
  return 4194304;  // PID_MAX_LIMIT on 64-bit kernels
}

// A zombie has ended and only waits to be reaped; kill(pid, 0) still succeeds for it.
bool is_zombie(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) return false;
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold ") ", so the state follows the last one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] == 'Z';
}
}  // namespace

bool process_alive(std::uint32_t pid) {
  // 0 and -1 (and anything that would wrap to a negative pid_t) mean groups of processes to
  // kill(); they are never passed on.
  if (pid < 1 || pid > 0x7FFFFFFFu || pid > pid_max()) return false;
  // EPERM: it exists but belongs to another user, and such a process cannot be one of ours
  // (the counterpart of a process that cannot be opened).
  if (kill(static_cast<pid_t>(pid), 0) != 0) return false;
  return !is_zombie(pid);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace kronvik::platform
