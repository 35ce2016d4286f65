// The start lock: a second start waits while the first holds it, whichever way the first
// lets go, also when two starts meet over a planted or removed lock file; and a start without
// a usable data folder goes on without one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/upgrade.hpp"
#include "lock_waiter.hpp"
#include "temp_dir.hpp"

namespace kronvik {
namespace {

namespace fs = std::filesystem;
using testing_support::LockWaiter;
using testing_support::read_text;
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

// A start that stopped or hangs while it holds the lock keeps it: the next start waits only
// for the bound, then goes on without the lock and says so once in the log.
TEST(StartLock, AStuckHolderIsWaitedForOnlyUntilTheBound) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  platform::FileLock stuck = lock_start(data);
  ASSERT_TRUE(stuck.held());

  const auto before = std::chrono::steady_clock::now();
  platform::FileLock second = lock_start(data, std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - before;

  EXPECT_FALSE(second.held());
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(30)) << "hangs";
  const std::string log = read_text(data / "logs" / "kronvik-1_0_0.log");
  EXPECT_NE(log.find(" WARN  [kronvik_windows] blokada startu " + (data / ".start.lock").string() +
                     " jest zajęta od 0.3 s – start idzie dalej bez niej\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  // Once let go, the lock is taken at once again.
  stuck.release();
  EXPECT_TRUE(lock_start(data, std::chrono::milliseconds(0)).held());
}

// What may stand where the lock file belongs. The lock is taken on a fresh private file of
// this user; what a link pointed at stays as it was.
TEST(StartLock, APlantedLinkOrAnotherUsersFileIsMadeAnew) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  const fs::path notes = outside / "notes.txt";
  write_text(notes, "notes\n");
  ASSERT_EQ(::chmod(notes.c_str(), 0644), 0);
  const fs::path data = tmp.path() / "data";
  const fs::path lock_path = data / ".start.lock";
  struct Row {
    const char* name;
    const char* found;
    std::function<void()> plant;
    bool needs_root = false;
  };
  const Row rows[] = {
      {"link to a file", "dowiązanie symboliczne", [&] { fs::create_symlink(notes, lock_path); }},
      {"link to a folder", "dowiązanie symboliczne",
       [&] { fs::create_symlink(outside, lock_path); }},
      {"dangling link", "dowiązanie symboliczne",
       [&] { fs::create_symlink(outside / "new.lock", lock_path); }},
      {"file of another user", "plik innego użytkownika",
       [&] {
         write_text(lock_path, "");
         ASSERT_EQ(::chown(lock_path.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) continue;  // only root can play another user
    fs::remove_all(data);
    fs::create_directories(data);
    row.plant();

    platform::FileLock lock = lock_start(data);

    EXPECT_TRUE(lock.held());
    struct stat info {};
    ASSERT_EQ(::lstat(lock_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(read_text(notes), "notes\n");
    EXPECT_FALSE(fs::exists(outside / "new.lock"));
    const std::string log = read_text(data / "logs" / "kronvik-1_0_0.log");
    EXPECT_NE(log.find(" WARN  [kronvik_windows] w miejscu " + lock_path.string() + " było " +
                       row.found + " – usunięto je i założono nowy plik\n"),
              std::string::npos)
        << log;
  }
}

// Two starts released together over a planted file: both see it, and each removes what it
// saw by name. Exactly one holds the lock at any time, and each gets it within the bound.
TEST(StartLock, TwoStartsOverAPlantedFileNeverBothNeverNeither) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path lock_path = data / ".start.lock";
  const bool root = ::geteuid() == 0;  // only root can play another user; a link otherwise
  constexpr int ROUNDS = 40;
  int both = 0;
  int without = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    fs::remove_all(data);
    fs::create_directories(data);
    if (root && round % 2 == 1) {
      write_text(lock_path, "");
      ASSERT_EQ(::chown(lock_path.c_str(), 65534, 65534), 0);
    } else {
      fs::create_symlink(tmp.path() / "elsewhere.lock", lock_path);
    }
    std::atomic<int> ready{0};
    std::atomic<int> holders{0};
    std::atomic<int> round_both{0};
    std::atomic<int> round_without{0};
    auto start = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      platform::FileLock lock = lock_start(data);
      if (!lock.held()) {
        round_without.fetch_add(1);
        return;
      }
      if (holders.fetch_add(1) > 0) round_both.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      holders.fetch_sub(1);
    };
    std::thread first(start);
    std::thread second(start);
    first.join();
    second.join();
    both += round_both.load();
    without += round_without.load();
  }
  EXPECT_EQ(both, 0) << "rounds in which both held the lock, of " << ROUNDS;
  EXPECT_EQ(without, 0) << "starts that went on without the lock, of " << 2 * ROUNDS;
}

// The lock file removed by hand while a start waits on it: a later start makes and locks a
// new one; the waiter must not count the nameless old file as the lock once it is let go.
TEST(StartLock, AWaiterOnARemovedLockFileWaitsForTheNewOne) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  platform::FileLock first = lock_start(data);
  ASSERT_TRUE(first.held());
  LockWaiter waiter(data);
  waiter.wait_until_blocked_or_done();
  ASSERT_FALSE(waiter.got);

  fs::remove(data / ".start.lock");
  platform::FileLock later = lock_start(data, std::chrono::milliseconds(0));
  ASSERT_TRUE(later.held());
  first.release();
  waiter.wait_until_blocked_or_done();
  EXPECT_FALSE(waiter.got) << "the waiter holds the removed file while the later start holds";

  later.release();
  waiter.join();
  EXPECT_TRUE(waiter.lock.held());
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
