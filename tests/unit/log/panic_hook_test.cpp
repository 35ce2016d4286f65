#include "log/panic_hook.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "log/log_setup.hpp"
#include "log/logging.hpp"
#include "log_test_support.hpp"
#include "platform/ports/fake_clock.hpp"
#include "platform/ports/panic.hpp"

namespace kronvik::log {
namespace {

using testing::read_all;
using testing::split_lines;
using testing::TempFolder;

// Each case runs in a child process (death test) that installs the hook, arranges the log as
// start-up would at that moment, and fails; the parent then reads the log file.
class PanicHook : public ::testing::Test {
 protected:
  PanicHook() {
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) old_xdg_ = old;
    ::setenv("XDG_DATA_HOME", folder_.path().c_str(), 1);
    clock_.set_local(platform::LocalDateTime{2025, 3, 4, 7, 58, 1, 42, -210});
  }
  ~PanicHook() override {
    if (old_xdg_) {
      ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  // What start-up has done by the time of the failure.
  void arrange(bool ready, Level level) {
    install_panic_hook();
    if (!ready) return;
    LogSettings settings;
    settings.level = level;
    settings.logs_dir = logs_dir();
    settings.clock = &clock_;
    setup_log_facility(settings);
    set_logger_ready();
  }

  std::string log_text() const { return read_all(*logs_dir() / "kronvik-1_0_0.log"); }

  TempFolder folder_;
  platform::FakeClock clock_;
  std::optional<std::string> old_xdg_;
};

// A sanitizer keeps its own SIGSEGV handler, and the hook leaves it alone.
bool segv_has_default_action() {
  struct sigaction current {};
  ::sigaction(SIGSEGV, nullptr, &current);
  return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
}

[[noreturn]] void fail_in_thread(std::function<void()> body) {
  std::thread(std::move(body)).join();
  std::abort();  // not reached: the thread's failure ends the process
}

TEST_F(PanicHook, LeavesOneRecordThenEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  const std::string logged = R"(2025-03-04T07:58:01\.042-03:30 ERROR \[logging\] )";
  struct Case {
    const char* what;
    bool ready;
    Level level;
    std::function<void()> fail;
    std::function<bool(int)> ended;
    std::string first_line;  // a regular expression; empty: no record at all
  };
  const Case cases[] = {
      {"panic on the main thread before logger_ready", false, Level::Info,
       [] { platform::panic("nie można utworzyć klienta HTTP: token=abc"); },
       ::testing::ExitedWithCode(PANIC_EXIT_CODE),
       R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d ERROR \[kronvik_windows\] )"
       R"(PANIKA w wątku main: .*panic_hook_test\.cpp:\d+:\d+: )"
       R"(nie można utworzyć klienta HTTP: token=\*\*\*)"},
      {"exception escaping a named thread", true, Level::Info,
       [] {
         fail_in_thread([] {
           platform::set_thread_name("kronvik-worker");
           throw std::runtime_error("boom refresh_token=xyz");
         });
       },
       ::testing::ExitedWithCode(PANIC_EXIT_CODE),
       logged + R"(PANIKA w wątku kronvik-worker: boom refresh_token=\*\*\*)"},
      {"unknown exception in an unnamed thread", true, Level::Error,
       [] { fail_in_thread([] { throw 42; }); }, ::testing::ExitedWithCode(PANIC_EXIT_CODE),
       logged + R"(PANIKA w wątku \?: wyjątek nieznanego typu)"},
      {"level Off leaves no record", true, Level::Off, [] { platform::panic("silent"); },
       ::testing::ExitedWithCode(PANIC_EXIT_CODE), ""},
      // A signal handler cannot use the facility's clock (it may lock): the system time.
      {"fatal signal", true, Level::Info, [] { std::raise(SIGSEGV); },
       ::testing::ExitedWithCode(PANIC_EXIT_CODE),
       R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d ERROR \[logging\] )"
       R"(PANIKA w wątku main: sygnał SIGSEGV \(11\))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string_view(c.what) == "fatal signal" && !segv_has_default_action()) continue;
    std::filesystem::remove_all(folder_.path() / "com.lumetra.kronvik.windows");
    EXPECT_EXIT(
        {
          arrange(c.ready, c.level);
          c.fail();
        },
        c.ended, "PANIKA w w.*tku");

    const std::string text = log_text();
    if (c.first_line.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    const auto lines = split_lines(text);
    ASSERT_GE(lines.size(), 2u) << text;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.first_line))) << lines[0];
    // The backtrace follows on indented lines, and nothing else was written.
    for (std::size_t i = 1; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with("    ")) << lines[i];
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(PanicDescription, NamesWhatWasInFlight) {
  const auto where = std::source_location::current();
  EXPECT_EQ(describe_panic(std::make_exception_ptr(platform::Panic("zepsute", where))),
            std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                std::to_string(where.column()) + ": zepsute");
  EXPECT_EQ(describe_panic(std::make_exception_ptr(std::logic_error("bad"))), "bad");
  EXPECT_EQ(describe_panic(std::make_exception_ptr(7)), "wyjątek nieznanego typu");
  EXPECT_EQ(describe_panic(nullptr), "std::terminate bez wyjątku");
}

}  // namespace
}  // namespace kronvik::log
