/*
 * Exercises the file port inside a fresh temporary folder for each test: atomic replacement and
 * its failure path, and reads that check UTF-8. It covers make_dirs and its rules on which folders
 * it narrows to owner-only and which it leaves, and how open_own_file replaces links, pipes and
 * other users' files. Listing and deletion come last. Some checks fork a child, and those that
 * need root are skipped without it.
 */
#include "platform/ports/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "env_guard.hpp"
#include "platform/ports/paths.hpp"

namespace kronvik::platform {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so pattern then holds the created folder's path; a failed
  // ASSERT ends SetUp and so the test.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kronvik-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Keeps the special bits as well as the permission bits, which the setgid key-folder check
  // needs.
  unsigned mode_of(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(stat(p.c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  // Sorted because directory order is unspecified; used to prove that no temporary file stays
  // behind.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(Files, AtomicWriteReplacesWholeFileWithMode) {
  const auto file = dir_ / "session.bin";
  // The first content is longer than the second, so reading back exactly the second shows the file
  // was replaced whole, not overwritten in place.
  ASSERT_TRUE(write_file(file, "stara zawartość, dłuższa niż nowa"));
  ASSERT_TRUE(write_file_atomic(file, "nowa", 0600));
  EXPECT_EQ(read_file(file), "nowa");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"session.bin"}) << "no temporary file left";
}

TEST_F(Files, FailedAtomicWriteLeavesTheOldFile) {
  const auto file = dir_ / "session.bin";
  ASSERT_TRUE(write_file(file, "stara"));
  // A file-size limit makes the write fail half-way, also for root. Done in a child so the
  // limit does not touch the test process.
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto result = write_file_atomic(file, std::string(4096, 'x'));
    const bool failed_as_expected = !result && result.error().code == std::errc::file_too_large;
    _exit(failed_as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed with EFBIG";
  // The failed write must leave the old content and remove its temporary file.
  EXPECT_EQ(read_file(file), "stara");
  EXPECT_EQ(names(), std::vector<std::string>{"session.bin"}) << "the temporary file is removed";
}

TEST_F(Files, ReadErrorsAreToldApart) {
  const auto missing = read_text_file(dir_ / "version.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  // The message is the system's text followed by the error number in parentheses.
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // Valid UTF-8 passes read_text_file, while a lone continuation byte, an overlong form, a
  // surrogate, a code point past the Unicode maximum and a cut sequence are rejected; read_file
  // returns the raw bytes in every case.
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "1.0.0", true},
      {"polish", "zażółć gęślą jaźń", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "ab\xC5", false},
  };
  for (const auto& c : cases) {
    const auto file = dir_ / "text";
    ASSERT_TRUE(write_file(file, c.bytes));
    const auto read = read_text_file(file);
    EXPECT_EQ(read.has_value(), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(*read, c.bytes) << c.name;
    }
    EXPECT_EQ(read_file(file), c.bytes) << c.name << ": bytes are read as they are";
  }
}

TEST_F(Files, MakeDirsCreatesPrivateFoldersAndKeepsExistingOnes) {
  fs::create_directory(dir_ / "shared");
  // Set explicitly so that the expected 0755 does not depend on the umask.
  chmod((dir_ / "shared").c_str(), 0755);
  const auto deep = dir_ / "shared" / "a" / "b";
  ASSERT_TRUE(make_dirs(deep));
  ASSERT_TRUE(make_dirs(deep)) << "existing folders are fine";
  EXPECT_EQ(mode_of(dir_ / "shared"), 0755u) << "an existing folder keeps its mode";
  // Folders that make_dirs creates are 0700, while the existing one it passes through keeps 0755.
  EXPECT_EQ(mode_of(dir_ / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);

  ASSERT_TRUE(write_file(dir_ / "plik", "x"));
  // A regular file in the path makes the call fail with not_a_directory.
  const auto blocked = make_dirs(dir_ / "plik" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, std::errc::not_a_directory);
}

TEST_F(Files, MakeDirsNarrowsTheProgramsOwnFoldersAndNoOthers) {
  // The XDG variables point into the temporary folder, so the program's folders are made there;
  // the guards put the variables back.
  EnvGuard data_home("XDG_DATA_HOME"), config_home("XDG_CONFIG_HOME");
  data_home.set((dir_ / "share").c_str());
  config_home.set((dir_ / "config").c_str());
  const auto data = dir_ / "share" / APP_IDENTIFIER;
  const auto keys = dir_ / "config" / APP_IDENTIFIER;
  const auto autostart = dir_ / "config" / "autostart";
  const auto beside = dir_ / "share" / "org.example.other";
  for (const auto& folder : {data / "logs", keys, autostart, beside})
    fs::create_directories(folder);
  struct Folder {
    fs::path path;
    unsigned before;
    unsigned after;
  };
  // Only the program's data, logs and key folders are narrowed, by clearing the group and other
  // bits: 02775 becomes 02700, keeping the owner's bits and setgid. The bases, another program's
  // folder and its neighbour keep 0755.
  const Folder folders[] = {
      {dir_ / "share", 0755, 0755},   // the bases are shared
      {dir_ / "config", 0755, 0755},  //
      {data, 0755, 0700},             // the data folder
      {data / "logs", 0777, 0700},    // the logs folder
      {keys, 02775, 02700},           // the key folder: the owner's and the special bits stay
      {autostart, 0755, 0755},        // other programs' folders
      {beside, 0755, 0755},           //
  };
  for (const auto& f : folders) ASSERT_EQ(chmod(f.path.c_str(), f.before), 0) << f.path;

  // beside / sub is new, so it shows that a folder created elsewhere is still private without its
  // parent being narrowed.
  for (const auto& folder : {data / "logs", keys, autostart, beside / "sub"})
    ASSERT_TRUE(make_dirs(folder)) << folder;
  for (const auto& f : folders) EXPECT_EQ(mode_of(f.path), f.after) << f.path;
  EXPECT_EQ(mode_of(beside / "sub"), 0700u) << "created private as before";

  // A folder of another user is left as it is and still used.
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  // The data folder was widened again above; giving it to another uid needs root, so the rest is
  // skipped without it.
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ASSERT_EQ(chown(data.c_str(), 4242, 4242), 0);
  EXPECT_TRUE(make_dirs(data / "logs"));
  EXPECT_EQ(mode_of(data), 0755u);
}

// A link where a folder of the program belongs is used, never narrowed: its target may be a
// folder shared on purpose. A data folder that is itself a link the user made still works.
TEST_F(Files, MakeDirsNarrowsNothingThroughALink) {
  EnvGuard data_home("XDG_DATA_HOME");
  data_home.set((dir_ / "share").c_str());
  const auto data = dir_ / "share" / APP_IDENTIFIER;
  const auto shared = dir_ / "shared";
  const auto real_data = dir_ / "elsewhere" / "data";
  fs::create_directories(shared);
  fs::create_directories(real_data);
  ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
  ASSERT_EQ(chmod(real_data.c_str(), 0755), 0);

  // logs: a link to a group-shared folder.
  fs::create_directories(data);
  // logs is a link to a setgid shared folder: make_dirs accepts it, leaves the target at 02775 and
  // still narrows the real data folder above it.
  fs::create_symlink(shared, data / "logs");
  EXPECT_TRUE(make_dirs(data / "logs"));
  EXPECT_EQ(mode_of(shared), 02775u);
  EXPECT_EQ(mode_of(data), 0700u) << "the real data folder is still narrowed";

  // logs: a dangling link. Nothing is created where it points.
  fs::remove(data / "logs");
  fs::create_symlink(dir_ / "nowhere", data / "logs");
  // Creating below a dangling link fails, and nothing appears at its target.
  EXPECT_FALSE(make_dirs(data / "logs" / "sub"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  // The data folder itself a link made on purpose: used, its target left at 0755, the folders
  // made inside it private.
  fs::remove_all(data);
  // With the whole data folder a link, its target keeps 0755, and logs made through it is 0700 and
  // is narrowed again after being widened.
  fs::create_symlink(real_data, data);
  ASSERT_TRUE(make_dirs(data / "logs"));
  EXPECT_EQ(mode_of(real_data), 0755u);
  EXPECT_TRUE(fs::is_directory(real_data / "logs"));
  EXPECT_EQ(mode_of(real_data / "logs"), 0700u);
  ASSERT_EQ(chmod((real_data / "logs").c_str(), 0777), 0);
  ASSERT_TRUE(make_dirs(data / "logs"));
  EXPECT_EQ(mode_of(real_data / "logs"), 0700u) << "a real folder inside it is still narrowed";
}

TEST_F(Files, OwnFileIsCreatedOrNarrowedAndWrittenThroughItsDescriptor) {
  // A zero umask makes the fresh file's mode come from PRIVATE_FILE_MODE alone and lets the wide
  // file really be 0666; the old umask is put back right after the two opens.
  const mode_t old_umask = umask(0);
  const auto fresh = dir_ / "fresh.log";
  const auto wide = dir_ / "wide.log";
  ASSERT_TRUE(write_file(wide, "kept", 0666));
  auto created = open_own_file(fresh, PRIVATE_FILE_MODE);
  auto narrowed = open_own_file(wide, PRIVATE_FILE_MODE);
  umask(old_umask);
  ASSERT_TRUE(created && narrowed);
  // Regular files of this user replace nothing; the wide one is narrowed to 0600 in place and
  // keeps its content.
  EXPECT_EQ(created->replaced(), FoundInstead::nothing);
  EXPECT_EQ(narrowed->replaced(), FoundInstead::nothing);
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(mode_of(wide), 0600u);
  ASSERT_TRUE(narrowed->write(" and more"));
  // 4 kept bytes plus 9 appended make 13, read from the open descriptor's status.
  EXPECT_EQ(narrowed->status()->size, 13u);
  EXPECT_EQ(read_file(wide), "kept and more") << "opened for appending";
  ASSERT_TRUE(narrowed->truncate());
  EXPECT_EQ(read_file(wide), "");
  EXPECT_EQ(read_file(fresh), "");

  // A missing parent folder is not created, so the open fails.
  EXPECT_FALSE(open_own_file(dir_ / "missing" / "a.log", PRIVATE_FILE_MODE));
  fs::create_directory(dir_ / "folder.log");
  const auto folder = open_own_file(dir_ / "folder.log", PRIVATE_FILE_MODE);
  ASSERT_FALSE(folder);
  // A folder at the path gives is_a_directory and is left in place.
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.log")) << "a folder is never removed";
}

// What someone (another user who could write into the folder once, or an accident) may have
// put where the program's own file belongs. Each is replaced by a fresh private file of this
// user; what the link pointed at stays exactly as it was.
TEST_F(Files, OwnFileReplacesPlantedLinksAndOtherUsersFiles) {
  const auto outside = dir_ / "outside";
  fs::create_directory(outside);
  const auto notes = outside / "notes.txt";
  ASSERT_TRUE(write_file(notes, "notes\n", 0644));
  // Set again in case the umask narrowed the mode the file was created with.
  ASSERT_EQ(chmod(notes.c_str(), 0644), 0);
  struct Row {
    const char* name;
    FoundInstead found;
    std::function<void(const fs::path&)> plant;
    bool needs_root = false;
  };
  const Row rows[] = {
      {"link to a file", FoundInstead::link, [&](auto& p) { fs::create_symlink(notes, p); }},
      {"link to a folder", FoundInstead::link, [&](auto& p) { fs::create_symlink(outside, p); }},
      {"dangling link", FoundInstead::link,
       [&](auto& p) { fs::create_symlink(outside / "new.txt", p); }},
      {"pipe", FoundInstead::special_file, [](auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"file of another user", FoundInstead::other_users_file,
       [](auto& p) {
         ASSERT_TRUE(write_file(p, "theirs\n", 0644));
         // Only root can chown to another uid, hence needs_root on this row.
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       true},
  };
  // Every row runs in both access modes on the same path, which is unlinked at the end of each
  // pass so the next row plants into a clean spot.
  for (const auto& access : {OwnFileAccess::append, OwnFileAccess::read_write}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      if (row.needs_root && geteuid() != 0) continue;  // only root can play another user
      const auto path = dir_ / "kronvik-1_0_0.log";
      row.plant(path);
      auto file = open_own_file(path, PRIVATE_FILE_MODE, access);
      ASSERT_TRUE(file) << file.error().message;
      EXPECT_EQ(file->replaced(), row.found);
      ASSERT_TRUE(file->write("ours\n"));
      struct stat info {};
      // lstat and not stat, so a link still in place would show as a link instead of as its
      // target.
      ASSERT_EQ(lstat(path.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_uid, geteuid());
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(read_file(path), "ours\n");
      // What the links pointed at is untouched, and the dangling link's target was not created.
      EXPECT_EQ(read_file(notes), "notes\n");
      EXPECT_EQ(mode_of(notes), 0644u);
      EXPECT_FALSE(fs::exists(outside / "new.txt"));
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
  }
}

TEST_F(Files, ListAndDelete) {
  ASSERT_TRUE(make_dirs(dir_ / "logs" / "old"));
  ASSERT_TRUE(write_file(dir_ / "logs" / "old" / "a.log", "x"));
  ASSERT_TRUE(write_file(dir_ / "version.txt", "1.0.0"));

  auto listing = list_dir(dir_);
  ASSERT_TRUE(listing);
  std::vector<std::pair<std::string, bool>> seen;
  // Only the two top-level entries come back; the nested old folder and its file do not.
  for (const auto& e : *listing) seen.emplace_back(e.path.filename().string(), e.is_dir);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, bool>>{{"logs", true}, {"version.txt", false}}));
  EXPECT_TRUE(file_metadata(dir_ / "logs")->is_dir);

  // delete_file refuses a folder, while delete_tree removes it with its contents.
  EXPECT_FALSE(delete_file(dir_ / "logs")) << "a folder is not deleted as a file";
  ASSERT_TRUE(delete_tree(dir_ / "logs"));
  ASSERT_TRUE(delete_file(dir_ / "version.txt"));
  // Deleting the same file a second time fails with not_found.
  const auto again = delete_file(dir_ / "version.txt");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().not_found());
  EXPECT_FALSE(list_dir(dir_ / "missing"));
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace kronvik::platform
