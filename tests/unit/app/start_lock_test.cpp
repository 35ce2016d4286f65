// The start lock: a second start waits while the first holds it, whichever way the first
// lets go; and a start without a usable data folder goes on without one.
#include <gtest/gtest.h>

#include "app/upgrade.hpp"
#include "lock_waiter.hpp"
#include "temp_dir.hpp"

namespace kronvik {
namespace {

namespace fs = std::filesystem;
using testing_support::LockWaiter;
using testing_support::TempDir;
using testing_support::write_text;

TEST(StartLock, SecondStartWaitsUntilTheFirstLetsGo) {
  const struct {
    const char* name;
    void (*let_go)(platform::FileLock&);
  } cases[] = {
      {"released", [](platform::FileLock& lock) { lock.release(); }},
      {"destroyed", [](platform::FileLock& lock) { platform::FileLock gone = std::move(lock); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path data = tmp.path() / "share" / "com.lumetra.kronvik.windows";
    platform::FileLock first = lock_start(data);
    ASSERT_TRUE(first.held());
    EXPECT_TRUE(fs::is_regular_file(data / ".start.lock")) << "the folder is made for it";

    LockWaiter second(data);
    second.wait_until_blocked_or_done();
    EXPECT_FALSE(second.got) << "the second start did not wait";

    c.let_go(first);
    EXPECT_FALSE(first.held());
    second.join();
    EXPECT_TRUE(second.got);
    EXPECT_TRUE(second.lock.held());
  }
}

TEST(StartLock, NoneWithoutAUsableDataFolder) {
  TempDir tmp;
  write_text(tmp.path() / "a-file", "");
  EXPECT_FALSE(lock_start(std::nullopt).held());
  // The data folder's place is taken by a file: no folder, no lock, no failure.
  EXPECT_FALSE(lock_start(tmp.path() / "a-file").held());
  EXPECT_FALSE(lock_start(tmp.path() / "a-file" / "data").held());
}

}  // namespace
}  // namespace kronvik
