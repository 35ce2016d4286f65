#pragma once
// Other processes, by id.
#include <cstdint>

namespace kronvik::platform {

// True when a process with this id exists, may be signalled by this user and has not ended
// (a zombie has ended). A process of another user counts as not running. Ids outside
// 1..pid_max are never running; 0 and -1 are never passed to the system, where they would
// mean "my process group" and "every process".
bool process_alive(std::uint32_t pid);

std::uint32_t current_pid();

}  // namespace kronvik::platform
