// Files for the user's eyes only: which folder they go to, their mode, and that nothing that
// is already there is overwritten or followed.
#include "platform/ports/private_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ports/paths.hpp"

namespace kronvik::platform {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test a fresh temporary folder holding a 0700 runtime folder, and points
// XDG_RUNTIME_DIR and XDG_DATA_HOME into it. The three variables a test may touch are saved first
// and restored in TearDown, so tests can unset or change them freely.
class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kronvik-private-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700, so the string
    // must be writable and is only used after the call succeeds.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "HOME"}) {
      const char* value = ::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  // Uses lstat so a symlink is reported as itself, and masks the mode down to its permission and
  // special bits; a private folder gives 0700.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  // The fallback folder used when the runtime folder is refused: the app identifier and then the
  // private run folder, under XDG_DATA_HOME.
  fs::path own_folder() const { return dir_ / "data" / APP_IDENTIFIER / PRIVATE_RUN_FOLDER; }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PrivateFiles, TheSessionsRuntimeFolderOrElseAFolderOfOurOwn) {
  fs::create_directories(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms::all, fs::perm_options::replace);
  fs::create_directories(dir_ / "group-writable");
  fs::permissions(dir_ / "group-writable", fs::perms::owner_all | fs::perms::group_write,
                  fs::perm_options::replace);
  std::ofstream(dir_ / "a-file") << "x";
  // Each XDG_RUNTIME_DIR value and whether it is accepted. Every refused value must lead to
  // own_folder instead, including a folder whose group or others may write.
  const struct {
    std::string name;
    std::optional<std::string> runtime;
    bool runtime_used;
  } cases[] = {
      {"runtime folder", (dir_ / "runtime").string(), true},
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"relative", "runtime", false},
      {"missing", (dir_ / "missing").string(), false},
      {"not a folder", (dir_ / "a-file").string(), false},
      {"others may write", (dir_ / "open").string(), false},
      {"the group may write", (dir_ / "group-writable").string(), false},
  };
  // As root, a private folder owned by uid 65534 is also made, to check that a folder with another
  // owner is refused even though its mode is 0700.
  if (::geteuid() == 0) {  // only root can give a folder away
    fs::create_directories(dir_ / "someone-elses");
    fs::permissions(dir_ / "someone-elses", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown((dir_ / "someone-elses").c_str(), 65534, 65534), 0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtime) {
      ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    auto dir = private_file_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, c.runtime_used ? dir_ / "runtime" : own_folder());
  }
  if (::geteuid() == 0) {
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "someone-elses").c_str(), 1);
    EXPECT_EQ(private_file_dir().value_or(""), own_folder()) << "another user's folder";
  }
  // The fallback folder was created by the refused cases above and must have ended up with mode
  // 0700.
  EXPECT_EQ(mode_of(own_folder()), 0700u);
}

TEST_F(PrivateFiles, OurOwnFolderIsMadePrivateAgain) {
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::create_directories(own_folder());
  // The folder is first made readable and searchable by group and others; creating a file in it
  // must tighten it back to 0700.
  fs::permissions(own_folder(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  auto made = create_private_file("page.html", "x");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->parent_path(), own_folder());
  EXPECT_EQ(mode_of(own_folder()), 0700u);
}

TEST_F(PrivateFiles, ANewFileReadableByTheUserAloneWhateverTheUmask) {
  // Every umask must still give a 0600 file. With 0277, the umask on its own would leave 0600 &
  // ~0277 = 0400, without the owner's write bit.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    auto made = create_private_file("page-" + std::to_string(mask) + ".html", "<p>treść</p>");
    ::umask(old);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->parent_path(), dir_ / "runtime");
    EXPECT_EQ(mode_of(*made), 0600u);
    EXPECT_EQ(read_file(*made).value_or(""), "<p>treść</p>");
  }
}

TEST_F(PrivateFiles, WhatIsAlreadyThereIsNeitherOverwrittenNorFollowed) {
  const fs::path runtime = dir_ / "runtime";
  std::ofstream(runtime / "taken.html") << "old";
  std::ofstream(dir_ / "target") << "target";
  fs::create_symlink(dir_ / "target", runtime / "link.html");
  fs::create_symlink(dir_ / "nowhere", runtime / "dangling.html");
  // An existing file, a symlink to an existing file and a dangling symlink all count as taken.
  // Each must fail with file_exists, leaving the symlink target unchanged and the dangling target
  // uncreated.
  for (const char* name : {"taken.html", "link.html", "dangling.html"}) {
    SCOPED_TRACE(name);
    auto made = create_private_file(name, "new");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, std::errc::file_exists);
  }
  EXPECT_EQ(read_file(runtime / "taken.html").value_or(""), "old");
  EXPECT_EQ(read_file(dir_ / "target").value_or(""), "target");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  // A file name must be a single component, so an empty name, a dot entry or anything with a slash
  // fails with invalid_argument.
  for (const char* name : {"", ".", "..", "sub/page.html", "../page.html"}) {
    SCOPED_TRACE(name);
    auto made = create_private_file(name, "x");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, std::errc::invalid_argument);
  }
}

// With no runtime folder, no data home and no HOME there is no folder to fall back to, and the
// failure must still carry a message.
TEST_F(PrivateFiles, NoFolderNoFile) {
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto made = create_private_file("page.html", "x");
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().message.empty());
}

}  // namespace
}  // namespace kronvik::platform
