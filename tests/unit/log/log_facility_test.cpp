/*
 * Checks the file log facility, which setup_log_facility configures with a level, a logs folder, a
 * clock and a size limit, after which the level helpers write stamped, level-padded lines with
 * short targets, masked secrets and indented continuation lines. The fixture sets a fake local
 * time and resets the global facility after each test. The tests cover level filtering, rotation
 * into nine numbered files, private file and folder modes, refusing to write through links or
 * another user's file, remaking a deleted file, many threads, and append_log_line writing the same
 * file directly. Two tests need a small tmpfs, which only root can mount, and skip otherwise; the
 * last checks the Capture used by the other test files.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log_capture.hpp"
#include "log/log_setup.hpp"
#include "log/logging.hpp"
#include "log_test_support.hpp"
#include "platform/ports/fake_clock.hpp"

namespace kronvik::log {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::split_lines;
using testing::TempFolder;
using testing::UmaskGuard;

class LogFacility : public ::testing::Test {
 protected:
  // The -210 minute offset appears as "-03:30" in every line and the 42 ms as ".042".
  LogFacility() { clock_.set_local(platform::LocalDateTime{2025, 3, 4, 7, 58, 1, 42, -210}); }
  // The facility is global, so each test leaves it unconfigured for the next.
  ~LogFacility() override { reset_log_facility(); }

  // Logs go under the temp folder's "logs", stamped by the fake clock; the size limit defaults to
  // the real one.
  bool setup(Level level, std::uint64_t max_size = LOG_MAX_FILE_SIZE) {
    LogSettings settings;
    settings.level = level;
    settings.logs_dir = folder_.path() / "logs";
    settings.clock = &clock_;
    settings.max_file_size = max_size;
    return setup_log_facility(settings);
  }
  // The current file's path.
  std::filesystem::path file() const { return folder_.path() / "logs" / "kronvik-1_0_0.log"; }

  TempFolder folder_;
  platform::FakeClock clock_;
};

TEST_F(LogFacility, WritesFilteredMaskedLinesWithTheFacilityClock) {
  struct Row {
    Level configured;
    std::vector<std::string> lines;
  };
  // The stamp from the fixture's clock, followed by one space.
  const std::string ts = "2025-03-04T07:58:01.042-03:30 ";
  // Own targets pass down to the configured level, library targets only from Warn;
  // "kronvik_windows::" is cut from the target while the bare main target stays whole, the token
  // value is masked, the level is padded to five characters and a second line is indented by four
  // spaces.
  const std::vector<Row> rows = {
      {Level::Debug,
       {ts + "ERROR [api] token=***", ts + "WARN  [kronvik_windows] two\n    lines",
        ts + "DEBUG [session] own debug", ts + "WARN  [curl::easy] library warn"}},
      {Level::Error, {ts + "ERROR [api] token=***"}},
      {Level::Off, {}},
  };
  for (const auto& row : rows) {
    // Each row reads only its own lines.
    std::filesystem::remove(file());
    ASSERT_TRUE(setup(row.configured));
    error("kronvik_windows::api", "token={}", "abc");
    warn(MAIN_TARGET, "two\nlines");
    debug("kronvik_windows::session", "own debug");
    trace("kronvik_windows::session", "own trace");
    warn("curl::easy", "library warn");
    info("curl::easy", "library info");
    debug("webkit", "library debug");

    std::string expected;
    for (const auto& line : row.lines) expected += line + "\n";
    EXPECT_EQ(read_all(file()), expected) << "configured " << level_text(row.configured);
  }
}

TEST_F(LogFacility, RotatesAtTheSizeLimitAndKeepsNineOlderFiles) {
  ASSERT_TRUE(setup(Level::Info, 1000));
  const std::string filler(60, 'x');
  // Each line is 120 bytes (30 stamp, 6 level, 18 target, 5 index, 60 filler, 1 newline), so eight
  // fit in a file and 300 lines need far more than ten files.
  for (int i = 0; i < 300; ++i) info(MAIN_TARGET, "{:04} {}", i, filler);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "logs"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {
      "kronvik-1_0_0.1.log", "kronvik-1_0_0.2.log", "kronvik-1_0_0.3.log", "kronvik-1_0_0.4.log",
      "kronvik-1_0_0.5.log", "kronvik-1_0_0.6.log", "kronvik-1_0_0.7.log", "kronvik-1_0_0.8.log",
      "kronvik-1_0_0.9.log", "kronvik-1_0_0.log"};
  // Only the current file and nine numbered ones are kept.
  EXPECT_EQ(names, expected);

  // Every file stays within the limit and holds whole lines; the newest line is in the
  // current file, and the numbered files run from newer to older without gaps.
  int previous_first = 300;
  for (const char* name :
       {"kronvik-1_0_0.log", "kronvik-1_0_0.1.log", "kronvik-1_0_0.5.log", "kronvik-1_0_0.9.log"}) {
    const std::string text = read_all(folder_.path() / "logs" / name);
    EXPECT_LE(text.size(), 1000u) << name;
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.back(), '\n') << name;
    const auto lines = split_lines(text);
    // The four-digit index right after "] ".
    const int first = std::stoi(lines.front().substr(lines.front().find("] ") + 2, 4));
    // Indexes fall from the current file through .1 to .9, so higher numbers hold older lines.
    EXPECT_LT(first, previous_first) << name;
    previous_first = first;
  }
  EXPECT_NE(read_all(file()).find("0299 "), std::string::npos);
}

// The permission bits of a file or folder.
unsigned mode_of(const std::filesystem::path& path) {
  // 07777 keeps the permission and special bits and drops the file type.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(LogFacility, EveryFileIsPrivateFirstAndAfterEachRotation) {
  // Under umask 022 a new file would be 0644, so 0600 shows that the facility sets the mode
  // itself.
  const UmaskGuard umask_022(022);
  // A file left wider by an earlier run is narrowed when it is opened again.
  std::filesystem::create_directories(folder_.path() / "logs");
  // A line from an earlier run, left at 0644.
  std::ofstream(file()) << "older line\n";
  ::chmod(file().c_str(), 0644);

  ASSERT_TRUE(setup(Level::Info, 1000));
  EXPECT_EQ(mode_of(file()), 0600u) << "first file";
  const std::string filler(60, 'x');
  for (int i = 0; i < 40; ++i) info(MAIN_TARGET, "{:04} {}", i, filler);  // three rotations

  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "logs")) {
    ++files;
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path().filename();
  }
  EXPECT_GE(files, 3) << "at least two rotations";
  // A direct line beside the facility finds the same private file.
  append_log_line(folder_.path() / "logs", platform::LocalDateTime{}, "direct");
  EXPECT_EQ(mode_of(file()), 0600u);
}

// What may stand where the log file belongs: a link someone planted (to a file of the user's,
// to a folder, to nowhere) or a file of another user. Neither the facility nor a direct line
// writes through it: the file is made anew, private and the user's own, and its first line
// says what was there.
TEST_F(LogFacility, NeverWritesThroughALinkOrIntoAnotherUsersFile) {
  // A folder beside the logs folder, holding a file the links point at; both must stay untouched.
  const auto outside = folder_.path() / "outside";
  std::filesystem::create_directories(outside);
  const auto notes = outside / "notes.txt";
  std::ofstream(notes) << "notes\n";
  ::chmod(notes.c_str(), 0644);
  struct Row {
    const char* name;
    const char* found;  // as the Warn line names it
    std::function<void()> plant;
    // Giving a file to another user needs root.
    bool needs_root = false;
  };
  const Row rows[] = {
      {"link to a file", "dowiązanie symboliczne",
       [&] { std::filesystem::create_symlink(notes, file()); }},
      {"link to a folder", "dowiązanie symboliczne",
       [&] { std::filesystem::create_symlink(outside, file()); }},
      {"dangling link", "dowiązanie symboliczne",
       [&] { std::filesystem::create_symlink(outside / "new.log", file()); }},
      {"file of another user", "plik innego użytkownika",
       [&] {
         std::ofstream(file()) << "theirs\n";
         // Hands the file to another uid.
         ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
       },
       true},
  };
  // The same plants are tried against a direct line and against the facility.
  const std::function<void()> writers[] = {
      [&] { append_log_line(folder_.path() / "logs", platform::LocalDateTime{}, "direct"); },
      [&] {
        ASSERT_TRUE(setup(Level::Info));
        info(MAIN_TARGET, "direct");
      },
  };
  for (const auto& write : writers) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      if (row.needs_root && ::geteuid() != 0) continue;  // only root can play another user
      // Each row starts from an unconfigured facility and an empty logs folder.
      reset_log_facility();
      std::filesystem::remove_all(folder_.path() / "logs");
      std::filesystem::create_directories(folder_.path() / "logs");
      row.plant();
      write();

      // The link's target keeps its text and mode, and the dangling link's target is not created.
      EXPECT_EQ(read_all(notes), "notes\n");
      EXPECT_EQ(mode_of(notes), 0644u);
      EXPECT_FALSE(std::filesystem::exists(outside / "new.log"));
      struct stat info {};
      // lstat looks at the path itself, so a link left there would not pass as a regular file.
      ASSERT_EQ(::lstat(file().c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_uid, ::geteuid());
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      const auto lines = split_lines(read_all(file()));
      // Exactly the warning and the record: whatever stood there before is gone.
      ASSERT_EQ(lines.size(), 2u) << read_all(file());
      EXPECT_NE(lines[0].find(" WARN  [kronvik_windows] w miejscu " + file().string() + " było " +
                              row.found + " – usunięto je i założono nowy plik"),
                std::string::npos)
          << lines[0];
      EXPECT_TRUE(lines[1].ends_with("] direct")) << lines[1];
    }
  }
}

TEST_F(LogFacility, TheDataAndLogsFoldersBecomePrivateWhateverExistedBefore) {
  const UmaskGuard umask_022(022);
  EnvGuard data_home("XDG_DATA_HOME");
  const auto base = folder_.path() / "share";
  data_home.set(base.c_str());
  const auto data = base / "com.lumetra.kronvik.windows";
  // Existing folders, left wider than private.
  std::filesystem::create_directories(data / "logs");
  ::chmod(base.c_str(), 0755);
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "logs").c_str(), 0777);

  // The level-only setup finds its folder under XDG_DATA_HOME.
  setup_log_facility(Level::Info);
  EXPECT_EQ(log_file_path(), data / "logs" / "kronvik-1_0_0.log");
  // Both the program's data folder and its logs folder are narrowed to 0700.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(mode_of(base), 0755u) << "the folder above is not the program's";
}

TEST_F(LogFacility, RunsWithoutAFileWhenTheFolderIsUnusable) {
  std::ofstream(folder_.path() / "plain-file") << "x";
  std::filesystem::create_directories(folder_.path() / "dir-log" / "kronvik-1_0_0.log");
  // No folder at all, a folder below a plain file, and a folder whose log file name is taken by a
  // directory.
  const std::vector<std::optional<std::filesystem::path>> folders = {
      std::nullopt, folder_.path() / "plain-file" / "logs", folder_.path() / "dir-log"};
  for (const auto& folder : folders) {
    LogSettings settings;
    settings.logs_dir = folder;
    settings.clock = &clock_;
    // Setup reports failure and leaves no log path.
    EXPECT_FALSE(setup_log_facility(settings)) << (folder ? folder->string() : "none");
    EXPECT_EQ(log_file_path(), std::nullopt);
    error(MAIN_TARGET, "goes nowhere");  // must not fail
  }
}

TEST_F(LogFacility, DirectLinesAppendBesideTheFacility) {
  ASSERT_TRUE(setup(Level::Info));
  info(MAIN_TARGET, "first");
  // The direct line carries its own time, 6 ms and a +60 minute offset, and is written at ERROR
  // under the main target.
  append_log_line(folder_.path() / "logs", platform::LocalDateTime{2025, 1, 2, 3, 4, 5, 6, 60},
                  "B\xC5\x82\xC4\x85"
                  "d konfiguracji: password=x y\nz");
  info("kronvik_windows::api", "third");
  // The facility's lines keep the fixture's time; the direct line masks the password value up to
  // the space and indents its second line.
  EXPECT_EQ(read_all(file()),
            "2025-03-04T07:58:01.042-03:30 INFO  [kronvik_windows] first\n"
            "2025-01-02T03:04:05.006+01:00 ERROR [kronvik_windows] B\xC5\x82\xC4\x85"
            "d konfiguracji: password=*** y\n    z\n"
            "2025-03-04T07:58:01.042-03:30 INFO  [api] third\n");

  // Failures are silent: a folder below a plain file cannot be made.
  std::ofstream(folder_.path() / "plain-file") << "x";
  // Nothing is written and no error escapes.
  append_log_line(folder_.path() / "plain-file" / "logs", platform::LocalDateTime{}, "lost");
}

TEST_F(LogFacility, RecordsFromManyThreadsStayWholeLines) {
  ASSERT_TRUE(setup(Level::Trace));
  // 8 threads of 400 records, each of two lines: 6400 lines.
  constexpr int THREADS = 8;
  constexpr int RECORDS = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < RECORDS; ++i)
        info("kronvik_windows::api", "thread {} record {} access_token={}\nsecond line", t, i, i);
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = split_lines(read_all(file()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * THREADS * RECORDS));
  const std::regex first(
      R"(2025-03-04T07:58:01\.042-03:30 INFO  \[api\] thread \d record \d+ access_token=\*\*\*)");
  // Each first line is followed by its own second line, so no record was split by another.
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_TRUE(std::regex_match(lines[i], first)) << lines[i];
    ASSERT_EQ(lines[i + 1], "    second line");
  }
}

// The log file deleted while the program runs (with or without its folder), or an open that
// fails for a while (here a folder stands in the file's place): the next record that can be
// written lands in a file at the path.
TEST_F(LogFacility, ADeletedFileIsMadeAgainAndAFailedOpenIsTriedAgain) {
  // Each row makes the file unavailable and may later undo the cause.
  struct Row {
    const char* name;
    std::function<void()> remove;
    std::function<void()> mend;  // the cause gone again; none: nothing to mend
  };
  const Row rows[] = {
      {"file deleted", [&] { std::filesystem::remove(file()); }, nullptr},
      {"folder deleted", [&] { std::filesystem::remove_all(folder_.path() / "logs"); }, nullptr},
      {"a folder in the file's place",
       [&] {
         std::filesystem::remove(file());
         std::filesystem::create_directory(file());
       },
       [&] { std::filesystem::remove(file()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(folder_.path() / "logs");
    ASSERT_TRUE(setup(Level::Info));
    // This record lands in the file the row then takes away.
    info(MAIN_TARGET, "before");
    row.remove();
    if (row.mend) {
      // Logged while a folder holds the path, so the open fails and this record is lost.
      info(MAIN_TARGET, "lost");
      row.mend();
    }
    info(MAIN_TARGET, "after");
    info(MAIN_TARGET, "and on");
    // Only the records after the cause was gone reach the file made anew.
    EXPECT_EQ(read_all(file()),
              "2025-03-04T07:58:01.042-03:30 INFO  [kronvik_windows] after\n"
              "2025-03-04T07:58:01.042-03:30 INFO  [kronvik_windows] and on\n");
  }
}

// A small tmpfs mounted over `at` until the scope ends; only root can mount one.
class SmallTmpfs {
 public:
  // The mount point is created even when no mount follows; why_not_ stays empty only after a
  // successful mount.
  SmallTmpfs(std::filesystem::path at, const char* options) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    const std::string skipped =
        "skipped: a full file system needs a small tmpfs, which only root can mount";
    if (::geteuid() != 0) {
      why_not_ = skipped + " (not root)";
    } else if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options) != 0) {
      why_not_ = skipped + " (" + std::strerror(errno) + ")";
    }
  }
  ~SmallTmpfs() {
    // A lazy unmount, which detaches even while the facility still holds a file open there.
    if (why_not_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // Not copyable, so the mount is undone only once.
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  // Empty when mounted, else why not (the test's skip message).
  const std::string& why_not() const { return why_not_; }

 private:
  std::filesystem::path at_;
  std::string why_not_;
};

// No inode left for the new file at a rotation: once one is free again, logging resumes.
TEST_F(LogFacility, ResumesOnceAnOpenThatFailedAtRotationCanSucceed) {
  // At most 16 inodes, so a few files use them all up.
  const SmallTmpfs tmpfs(folder_.path() / "logs", "size=1m,nr_inodes=16");
  if (!tmpfs.why_not().empty()) GTEST_SKIP() << tmpfs.why_not();
  ASSERT_TRUE(setup(Level::Info, 1000));
  info(MAIN_TARGET, "first");
  int fillers = 0;
  // Creates files until no more can be made, leaving no inode free.
  while (std::ofstream(folder_.path() / "logs" / ("filler" + std::to_string(fillers))).good())
    ++fillers;
  ASSERT_GT(fillers, 0);
  const std::string filler(100, 'x');
  // Each line is 160 bytes, so a rotation comes after about six of them and the new file finds no
  // inode.
  for (int i = 0; i < 20; ++i) info(MAIN_TARGET, "{:04} {}", i, filler);  // the rotation fails
  EXPECT_FALSE(std::filesystem::exists(file())) << "the rotation moved it and made none";

  // Frees one inode.
  std::filesystem::remove(folder_.path() / "logs" / "filler0");
  info(MAIN_TARGET, "after");
  // The records logged while no file could be made are gone, and "first" went with the moved file.
  EXPECT_EQ(read_all(file()), "2025-03-04T07:58:01.042-03:30 INFO  [kronvik_windows] after\n");
}

// A full disk cuts a record short: the part written is taken back, so the next record begins
// a line of its own and no record is glued to a part of another.
TEST_F(LogFacility, AFullDiskGluesNoRecordToAPartOfAnother) {
  // 64 KiB in all, 16 KiB of it taken by the ballast.
  const SmallTmpfs tmpfs(folder_.path() / "logs", "size=64k");
  if (!tmpfs.why_not().empty()) GTEST_SKIP() << tmpfs.why_not();
  const auto ballast = folder_.path() / "logs" / "ballast";
  std::ofstream(ballast) << std::string(16 * 1024, 'b');
  ASSERT_TRUE(setup(Level::Info));
  const std::string filler(700, 'x');
  // About 780 bytes per record, so 100 of them run past the space left and one is cut short.
  for (int i = 0; i < 100; ++i) info(MAIN_TARGET, "before {} {}\nsecond line", i, filler);
  // Frees space so the records after it fit.
  std::filesystem::remove(ballast);
  for (int i = 0; i < 5; ++i) info(MAIN_TARGET, "after {} {}\nsecond line", i, filler);

  const std::string text = read_all(file());
  ASSERT_TRUE(text.ends_with("second line\n"));
  const std::regex head(
      R"(2025-03-04T07:58:01\.042-03:30 INFO  \[kronvik_windows\] (before|after) )"
      R"(\d+ x{700})");
  int after = 0;
  for (const auto& line : split_lines(text)) {
    // A line that is neither a whole head nor the indented second line would be a part glued to
    // another record.
    ASSERT_TRUE(line == "    second line" || std::regex_match(line, head)) << line.substr(0, 200);
    if (line.find("] after ") != std::string::npos) ++after;
  }
  // All five records written after the ballast went are whole.
  EXPECT_EQ(after, 5);
}

TEST(LogCapture, KeepsMaskedRecordsAndRestoresTheLevel) {
  set_global_level(Level::Warn);
  {
    // The capture sets the global level to Debug while it lives.
    Capture capture(Level::Debug);
    EXPECT_EQ(global_level(), Level::Debug);
    info("kronvik_windows::oauth", "Authorization: Bearer {}", "abc");
    // Library targets below Warn stay dropped even in a capture.
    debug("nghttp2::frame", "dropped: library target below Warn");
    trace(MAIN_TARGET, "dropped: below Debug");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_EQ(records[0].target, "kronvik_windows::oauth");
    EXPECT_EQ(records[0].message, "Authorization: Bearer ***");
    EXPECT_TRUE(capture.contains("Bearer ***"));
    capture.clear();
    EXPECT_TRUE(capture.messages().empty());
  }
  // Leaving the scope restores the level set before.
  EXPECT_EQ(global_level(), Level::Warn);
  // Info for the tests that follow.
  set_global_level(Level::Info);
}

}  // namespace
}  // namespace kronvik::log
