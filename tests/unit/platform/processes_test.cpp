#include "platform/ports/processes.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// kill(pid, 0) fails with EPERM for a process of another user: it exists, but it cannot be
// the program of this user, so it counts as not running.
TEST(Processes, AnotherUsersProcessIsNotRunning) {
  struct stat init {};
  ASSERT_EQ(stat("/proc/1", &init), 0);
  const uid_t other_user = init.st_uid == 65534 ? 65533 : 65534;
  if (geteuid() != 0 && init.st_uid == geteuid()) GTEST_SKIP() << "pid 1 is this user's own";

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As root, become an ordinary user first, or every process could be signalled.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(other_user, other_user, other_user) != 0 ||
         setresuid(other_user, other_user, other_user) != 0))
      _exit(10);
    int faults = 0;
    if (process_alive(1)) faults |= 1;               // pid 1 belongs to someone else
    if (!process_alive(current_pid())) faults |= 2;  // its own process still counts
    _exit(faults);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 10) << "could not drop to another user";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "pid 1 of another user counted as running";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the own process counted as not running";
}

}  // namespace
}  // namespace kronvik::platform
