#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ports/panic.hpp"

namespace kronvik::platform {
namespace {

TEST(SignalSafe, BacktraceStaysInsideItsBufferWhateverItsSize) {
  for (const std::size_t size : {0u, 1u, 7u, 100u, 16384u}) {
    SCOPED_TRACE(size);
    std::string buffer(size + 64, '#');
    const std::size_t used =
        signal_safe::render_backtrace(std::span<char>(buffer.data(), size), "    ");
    ASSERT_LE(used, size);
    EXPECT_EQ(buffer.substr(size), std::string(64, '#'));
    if (size < 16384) continue;
    const std::string text = buffer.substr(0, used);
    // Several frames, each on its own line after the prefix, without a final line feed.
    EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.back(), '\n');
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(line.starts_with("    ") && line.size() > 6) << line;
  }
}

TEST(SignalSafe, AppendFileMakesTheFoldersAndAddsToTheEnd) {
  std::random_device rd;
  const auto root = std::filesystem::path(::testing::TempDir()) /
                    ("kronvik-signal-" + std::to_string(rd()) + std::to_string(rd()));
  const auto file = root / "a" / "b" / "x.log";
  EXPECT_TRUE(signal_safe::append_file(file.c_str(), "one\n"));
  EXPECT_TRUE(signal_safe::append_file(file.c_str(), "two\n"));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "one\ntwo\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_FALSE(signal_safe::append_file("", "x"));
  EXPECT_FALSE(signal_safe::append_file((file / "under-a-file").c_str(), "x"));
  std::filesystem::remove_all(root);
}

TEST(SignalSafe, ThreadNameIsCutBeforeACharacterAndKeptPerThread) {
  // 62 ASCII bytes, then "ż" (two bytes) straddling the 63-byte limit.
  const std::string name = std::string(62, 'k') + "żółw";
  std::string seen, unnamed = "?";
  std::thread([&] {
    set_thread_name(name);
    seen = std::string(signal_safe::thread_name());
  }).join();
  std::thread([&] { unnamed = std::string(signal_safe::thread_name()); }).join();
  EXPECT_EQ(seen, std::string(62, 'k'));
  EXPECT_EQ(unnamed, "");
}

// The handler's copy of the names is a table of its own, not thread_local storage: a thread
// that ends gives its place back, and a child of fork keeps the name of the thread that forked.
TEST(SignalSafe, ThreadNamesOutliveManyThreadsAndFollowAFork) {
  for (int i = 0; i < 400; ++i) {  // more than the table holds at once
    const std::string name = "kronvik-blk-" + std::to_string(i);
    std::string seen;
    std::thread([&] {
      set_thread_name(name);
      set_thread_name(name + "b");  // named again: the same place
      seen = std::string(signal_safe::thread_name());
    }).join();
    ASSERT_EQ(seen, name + "b");
  }

  int child_seen = -1;
  std::thread([&] {
    set_thread_name("dbus-listen");
    const pid_t child = ::fork();
    if (child == 0) {
      const bool named = signal_safe::thread_name() == "dbus-listen";
      std::string unnamed = "?";
      std::thread([&] { unnamed = std::string(signal_safe::thread_name()); }).join();
      ::_exit(named && unnamed.empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    child_seen = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }).join();
  EXPECT_EQ(child_seen, 0);
}

// The writer reports where it runs: signal, thread name and whether on the alternate stack.
void report(int signal) noexcept {
  stack_t current{};
  ::sigaltstack(nullptr, &current);
  signal_safe::write_stderr("writer: ");
  signal_safe::write_stderr(signal_safe::signal_name(signal));
  signal_safe::write_stderr(" in ");
  signal_safe::write_stderr(signal_safe::thread_name());
  signal_safe::write_stderr((current.ss_flags & SS_ONSTACK) ? " on the alternate stack\n"
                                                            : " on the thread's stack\n");
}

void own_handler(int) {
  signal_safe::write_stderr("own handler\n");
  ::_exit(5);
}

TEST(FatalSignalDeathTest, WriterRunsOnTheAlternateStackThenTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct sigaction current {};
  ::sigaction(SIGSEGV, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL)
    GTEST_SKIP() << "SIGSEGV has someone else's handler";

  EXPECT_EXIT(
      {
        install_fatal_signal_handler(report, 77);
        std::thread([] {
          set_thread_name("kronvik-rt-1");
          ::raise(SIGFPE);
        }).join();
      },
      ::testing::ExitedWithCode(77), "writer: SIGFPE in kronvik-rt-1 on the alternate stack");

  // Someone else's handler, installed first, stays in place.
  EXPECT_EXIT(
      {
        struct sigaction own {};
        own.sa_handler = own_handler;
        ::sigaction(SIGILL, &own, nullptr);
        install_fatal_signal_handler(report, 77);
        ::raise(SIGILL);
      },
      ::testing::ExitedWithCode(5), "own handler");
}

}  // namespace
}  // namespace kronvik::platform
