// The application context is built on its own thread with a large stack; a failure there
// ends the process with 101 and leaves a record naming that thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <stdexcept>

#include "app/app.hpp"
#include "log/panic_hook.hpp"
#include "platform/ports/panic.hpp"
#include "temp_dir.hpp"

namespace kronvik {
namespace {

using testing_support::read_text;
using testing_support::TempDir;

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  std::string thread_name;
  std::size_t stack_size = 0;
  const auto config = build_context_on_thread([&] {
    thread_name = platform::current_thread_name();
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
    shell::AppConfig built;
    built.product_name = "Kronvik";
    return built;
  });
  EXPECT_EQ(config.product_name, "Kronvik");
  EXPECT_EQ(thread_name, CONTEXT_THREAD_NAME);
  EXPECT_GE(stack_size, CONTEXT_THREAD_STACK_SIZE);
}

// Each kind of failure on the thread: an exception escaping the generated code, and the
// program's own panic.
TEST(ContextThreadDeathTest, FailureEndsTheProcessWithARecord) {
  // A forked child shares this test's folder; nothing in this program sets logger_ready, so
  // the record goes straight into the file as it does before the setup step.
  GTEST_FLAG_SET(death_test_style, "fast");
  const struct {
    std::string name;
    void (*fail)();
    std::string stderr_pattern;
  } cases[] = {
      {"exception", [] { throw std::runtime_error("icon table broken"); },
       "panicked while it was being created: icon table broken"},
      {"panic", [] { platform::panic("manifest invariant broken"); },
       "PANIKA w wątku kronvik-context: .*manifest invariant broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto data_home = tmp.path().string();
    EXPECT_EXIT(
        {
          setenv("XDG_DATA_HOME", data_home.c_str(), 1);
          log::install_panic_hook();
          auto fail = c.fail;
          build_context_on_thread([fail]() -> shell::AppConfig {
            fail();
            return {};
          });
        },
        testing::ExitedWithCode(101), c.stderr_pattern);
    const auto log =
        read_text(tmp.path() / "com.lumetra.kronvik.windows" / "logs" / "kronvik-1_0_0.log");
    EXPECT_NE(log.find("ERROR [kronvik_windows] PANIKA w wątku kronvik-context: "),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace kronvik
