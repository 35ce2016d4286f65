#include "platform/ports/processes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace kronvik::platform {
namespace {

std::uint32_t read_pid_max() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  std::uint32_t value = 0;
  file >> value;
  return value;
}

char process_state(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

pid_t fork_child_that_exits() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  return pid;
}

TEST(Processes, AliveTable) {
  // A child that has exited but is not reaped yet is a zombie: it has ended.
  const pid_t zombie = fork_child_that_exits();
  ASSERT_GT(zombie, 0);
  for (int i = 0; i < 500 && process_state(zombie) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(process_state(zombie), 'Z');

  const pid_t reaped = fork_child_that_exits();
  ASSERT_GT(reaped, 0);
  ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);

  const pid_t sleeping = fork();
  if (sleeping == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(sleeping, 0);

  const std::uint32_t pid_max = read_pid_max();
  ASSERT_GT(pid_max, 0u);

  struct Case {
    const char* name;
    std::uint32_t pid;
    bool alive;
  };
  const Case cases[] = {
      {"self", current_pid(), true},
      {"init", 1, true},
      {"running child", static_cast<std::uint32_t>(sleeping), true},
      {"zombie child", static_cast<std::uint32_t>(zombie), false},
      {"reaped child", static_cast<std::uint32_t>(reaped), false},
      {"0 (own process group for kill)", 0, false},
      {"-1 (every process for kill)", static_cast<std::uint32_t>(-1), false},
      {"-2 (a process group for kill)", static_cast<std::uint32_t>(-2), false},
      {"pid_max + 1", pid_max + 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(process_alive(c.pid), c.alive) << c.name;

  kill(sleeping, SIGKILL);
  waitpid(sleeping, nullptr, 0);
  waitpid(zombie, nullptr, 0);
}

}  // namespace
}  // namespace kronvik::platform
