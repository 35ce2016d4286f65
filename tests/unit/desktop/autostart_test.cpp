// The start entry: its command text, the settings read from it, the blocking bodies of the
// commands, and the XDG autostart file that holds it on Linux.
#include "desktop/autostart.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes.hpp"
#include "log/log_capture.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/ports/paths.hpp"
#include "runtime/runtime.hpp"

namespace kronvik {
namespace {

using testing::FakeEntry;
using testing::FakeScheduler;
using testing::TempDir;
namespace fs = std::filesystem;

// The program path is always quoted, so "Program Files" stays one token. --autostart always
// follows, and --clock-in only when asked.
TEST(CommandText, WrittenWithQuotedPathAndSwitches) {
  EXPECT_EQ(run_command_text("C:\\Program Files\\Kronvik\\kronvik.exe", false),
            "\"C:\\Program Files\\Kronvik\\kronvik.exe\" --autostart");
  EXPECT_EQ(run_command_text("/opt/k/kronvik", true), "\"/opt/k/kronvik\" --autostart --clock-in");
}

// --clock-in must be a whole token bounded by Unicode white space. Quotes do not split tokens, so
// "/opt/my--clock-in"--clock-in is one token and does not match. Any present text, even empty,
// counts as enabled; only a missing entry (nullopt) reads as both off.
TEST(CommandText, ClockInIsAWholeTokenBetweenUnicodeWhiteSpace) {
  const std::pair<std::string, bool> cases[] = {
      {"\"/opt/k\" --autostart --clock-in", true},
      {"--clock-in", true},
      {"/opt/k\t--clock-in\n", true},
      {"/opt/k\u00A0--clock-in\u3000--x", true},  // no-break and ideographic space
      {"\"/opt/k\" --autostart", false},
      {"\"/opt/k\" --clock-in=1", false},
      {"\"/opt/k\" --Clock-In", false},
      {"\"/opt/k\" x--clock-in", false},
      {"\"/opt/my--clock-in\"--clock-in", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(has_clock_in_switch(text), expected) << text;
    EXPECT_EQ(settings_from_command_text(text), (AutostartSettings{true, expected})) << text;
  }
  EXPECT_EQ(settings_from_command_text(std::nullopt), (AutostartSettings{false, false}));
}

// Leading blanks are skipped. Quoted text runs to the closing quote, or to the trimmed end when
// there is none. Unquoted text keeps inner spaces and ends where the switches begin, so "C:\My
// Apps\app.exe" survives whole, and empty quotes give an empty path.
TEST(CommandText, ProgramPathForTheUnlockTask) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"C:\\Apps\\Client\\app.exe\" --autostart --clock-in", "C:\\Apps\\Client\\app.exe"},
      {"C:\\Apps\\app.exe --autostart", "C:\\Apps\\app.exe"},
      {"  \"C:\\Apps\\no end --autostart  ", "C:\\Apps\\no end --autostart"},
      {"C:\\Apps\\app.exe", "C:\\Apps\\app.exe"},
      {"  C:\\My Apps\\app.exe   --autostart", "C:\\My Apps\\app.exe"},
      {"\"\" --autostart", ""},
  };
  for (const auto& [text, path] : cases)
    EXPECT_EQ(program_path_from_command_text(text), path) << text;
}

// enabled is written before clock_in.
TEST(AutostartSettingsJson, KeysInOrder) {
  EXPECT_EQ(serialize_autostart_settings({true, false}), R"({"enabled":true,"clock_in":false})");
}

// A failing read makes auto_clock_in_enabled answer false and log one Warn carrying the OS text.
// autostart_settings_blocking returns a fixed internal AppError instead, without the OS text.
TEST(AutostartSettingsRead, AReadErrorIsLoggedAndCountsAsOff) {
  log::Capture capture;
  FakeEntry entry;
  entry.value = "\"/opt/k\" --autostart --clock-in";
  EXPECT_TRUE(auto_clock_in_enabled(entry));
  entry.read_error = "Permission denied (os error 13)";
  EXPECT_FALSE(auto_clock_in_enabled(entry));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::Warn);
  EXPECT_EQ(capture.records()[0].target, "kronvik_windows::commands");
  EXPECT_EQ(capture.records()[0].message,
            "autostart: odczyt nie powiódł się: Permission denied (os error 13)");

  // Same failing entry; this caller gets an error value rather than a default.
  auto settings = autostart_settings_blocking(entry);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(),
            AppError::internal("Nie udało się odczytać ustawienia uruchamiania z Windows."));
}

// Rows show the order of work. The entry is written, or removed when off, and only after that
// succeeds does the task tool run: /Create to enable, /Query then /Delete to disable. A refused
// /Create is only logged and still succeeds. A failed write or remove, or an unknown program path,
// returns the internal error, leaves the entry as it was and runs no tool.
TEST(SetAutostartBody, TheTaskFollowsTheEntryAndItsFailuresAreOnlyLogged) {
  TempDir temp;
  // tool_runs lists the first argument of each tool run in order. warn is the single expected Warn
  // line, and ok says whether set_autostart_blocking succeeds.
  struct Case {
    const char* name;
    bool enabled, clock_in;
    std::optional<std::string> write_error, remove_error, create_exit;
    std::optional<std::filesystem::path> program = "/opt/k/kronvik";
    std::optional<std::string> entry_after;
    std::vector<std::string> tool_runs;
    std::optional<std::string> warn;  // the one Warn line
    bool ok = true;
  };
  const Case cases[] = {
      {"on with clock-in",
       true,
       true,
       {},
       {},
       {},
       "/opt/k/kronvik",
       "\"/opt/k/kronvik\" --autostart --clock-in",
       {"/Create"},
       {},
       true},
      {"on without clock-in",
       true,
       false,
       {},
       {},
       {},
       "/opt/k/kronvik",
       "\"/opt/k/kronvik\" --autostart",
       {"/Create"},
       {},
       true},
      {"off",
       false,
       false,
       {},
       {},
       {},
       "/opt/k/kronvik",
       std::nullopt,
       {"/Query", "/Delete"},
       {},
       true},
      {"task refused: still a success",
       true,
       false,
       {},
       {},
       "1",
       "/opt/k/kronvik",
       "\"/opt/k/kronvik\" --autostart",
       {"/Create"},
       "zadanie uruchamiania po odblokowaniu: schtasks /Create: exit code: 1 Odmowa dostępu.",
       true},
      {"write fails: no task work",
       true,
       true,
       "Read-only file system (os error 30)",
       {},
       {},
       "/opt/k/kronvik",
       "\"old\" --autostart",
       {},
       "autostart: zapis nie powiódł się: Read-only file system (os error 30)",
       false},
      {"delete fails: no task work",
       false,
       false,
       {},
       "Permission denied (os error 13)",
       {},
       "/opt/k/kronvik",
       "\"old\" --autostart",
       {},
       "autostart: zapis nie powiódł się: Permission denied (os error 13)",
       false},
      {"program path unknown",
       true,
       true,
       {},
       {},
       {},
       std::nullopt,
       "\"old\" --autostart",
       {},
       "autostart: zapis nie powiódł się: nie można ustalić ścieżki programu",
       false},
  };
  // Every row gets a fresh capture, entry and scheduler, and SCOPED_TRACE names the row in any
  // failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    FakeEntry entry;
    // A known earlier text lets the failure rows show that the entry was left untouched.
    entry.value = "\"old\" --autostart";
    entry.write_error = c.write_error;
    entry.remove_error = c.remove_error;
    FakeScheduler scheduler;
    scheduler.temp = temp.path;
    // Only the presence of create_exit matters: the outcome is exit 1 with padded output, which
    // the expected warning shows trimmed.
    if (c.create_exit)
      scheduler.outcomes["/Create"] = platform::ToolOutcome{1, "  Odmowa dostępu.\r\n"};
    const auto done = set_autostart_blocking(entry, scheduler, c.program, c.enabled, c.clock_in);
    EXPECT_EQ(done.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(done.error(),
                AppError::internal("Nie udało się zmienić ustawienia uruchamiania z Windows."));
    }
    // nullopt after "off" means the entry was removed.
    EXPECT_EQ(entry.value, c.entry_after);
    EXPECT_EQ(scheduler.first_args(), c.tool_runs);
    std::vector<std::string> warns;
    // Only Warn lines are compared; other levels may appear freely.
    for (auto& r : capture.records())
      if (r.level == log::Level::Warn) warns.push_back(r.message);
    EXPECT_EQ(warns, c.warn ? std::vector<std::string>{*c.warn} : std::vector<std::string>{});
  }
}

// The real platform entry is used. XDG_CONFIG_HOME points its file into the temporary folder, set
// before anything reads it.
TEST(SetAutostartCommand, ClockInNeedsTheStartAndTheAnswerIsWhatWasAsked) {
  TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  rt::Runtime runtime;
  log::Capture capture;
  // Clock-in without the start is saved and answered as both off.
  auto on = runtime.block_until_done(set_autostart(runtime, false, true));
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (AutostartSettings{false, false}));
  EXPECT_TRUE(capture.contains("autostart: włączony=false clock-in=false"));

  auto enabled = runtime.block_until_done(set_autostart(runtime, true, true));
  ASSERT_TRUE(enabled);
  EXPECT_EQ(*enabled, (AutostartSettings{true, true}));
  // Reading back through the command shows the saved file holds both switches.
  auto read = runtime.block_until_done(autostart_settings(runtime));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (AutostartSettings{true, true}));
  // With no argument, this reads the real entry that the command just wrote.
  EXPECT_TRUE(auto_clock_in_enabled());
  ::unsetenv("XDG_CONFIG_HOME");
}

// A package upgrade replaces the launcher while the program runs; the kernel then names the
// running one "<path> (deleted)". Saving the start-with-the-desktop setting after that must
// write the path where the new launcher sits. A copy of this test program plays the launcher:
// started, replaced by another copy, then asked to save the setting.
constexpr const char* REPLACED_LAUNCHER_VARIABLE = "KRONVIK_TEST_REPLACED_LAUNCHER";

TEST(StartEntry, NamesTheLauncherThatReplacedTheRunningOne) {
  TempDir temp;
  const fs::path launcher = temp.path / "bin" / "kronvik";
  fs::create_directories(launcher.parent_path());
  const auto self = platform::exe_path();
  ASSERT_TRUE(self);
  fs::copy_file(*self, launcher);

  // Tells the child that it is the launcher half and where the shared folder is.
  const std::string variable = std::string(REPLACED_LAUNCHER_VARIABLE) + "=" + temp.path.string();
  const std::string config = "XDG_CONFIG_HOME=" + (temp.path / "config").string();
  std::vector<char*> env;
  // Any inherited XDG_CONFIG_HOME is dropped so the child sees only the one added below.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("XDG_CONFIG_HOME=")) env.push_back(*e);
  }
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(const_cast<char*>(config.c_str()));
  // posix_spawn needs the environment list to end with a null pointer.
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=StartEntry.SavedByTheReplacedLauncher";
  // The filter makes the child run only SavedByTheReplacedLauncher.
  char* argv[] = {const_cast<char*>("kronvik"), filter.data(), nullptr};
  pid_t child = 0;
  // posix_spawn returns 0 on success, or else an error number.
  ASSERT_EQ(::posix_spawn(&child, launcher.c_str(), nullptr, nullptr, argv, env.data()), 0);

  // Polls every 10 ms and gives up after 60 s, returning false.
  auto wait_for = [](const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(file)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  // The handshake orders the steps. The child writes "started", the parent replaces the launcher
  // and writes "replaced", and only then does the child save, so its own image is already replaced
  // when it looks up its path.
  const bool started = wait_for(temp.path / "started");
  if (started) {
    // As a package manager does it: the new file beside, renamed over the old.
    fs::copy_file(*self, temp.path / "bin" / "kronvik.new");
    // rename gives the path a new file while the child keeps running the old one, which is what
    // makes the kernel add " (deleted)".
    fs::rename(temp.path / "bin" / "kronvik.new", launcher);
    std::ofstream(temp.path / "replaced").close();
  } else {
    ::kill(child, SIGKILL);
  }
  // The child is reaped before any assertion below can end the test early.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(started) << "the launcher never started";
  // Exit 0 means the child's gtest run passed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // The child wrote this file under the config folder passed in its environment. Its Exec line
  // must hold the launcher path as it now stands, with no " (deleted)" suffix.
  const auto entry = platform::read_file(temp.path / "config" / "autostart" /
                                         "com.lumetra.kronvik.windows.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"" + launcher.string() + "\" --autostart\n"), std::string::npos)
      << *entry;
}

// The launcher's half of the test above; skipped when not started by it.
TEST(StartEntry, SavedByTheReplacedLauncher) {
  // No variable means an ordinary test run, so this half does nothing.
  const char* folder = std::getenv(REPLACED_LAUNCHER_VARIABLE);
  if (folder == nullptr) GTEST_SKIP() << "runs inside NamesTheLauncherThatReplacedTheRunningOne";
  const fs::path temp = folder;
  // Announces the start, then waits up to 60 s for the parent to replace the launcher.
  std::ofstream(temp / "started").close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(temp / "replaced")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never replaced";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rt::Runtime runtime;
  // Saves with clock-in off; the parent checks that --autostart alone follows the path.
  auto saved = runtime.block_until_done(set_autostart(runtime, true, false));
  ASSERT_TRUE(saved);
}

// ---- The XDG autostart file ------------------------------------------------------------------

TEST(XdgExec, QuotingRoundTripsTheCommandText) {
  // exec_from_args quotes for the desktop Exec key: $, backtick and backslash get a backslash
  // inside quotes, and % becomes %%. The third row shows all four. Non-ASCII passes unchanged, and
  // args_from_exec with command_text_from_args gives back the original text.
  struct Case {
    std::string command_text;
    std::string exec;
  };
  const Case cases[] = {
      {"\"/usr/bin/kronvik\" --autostart", "\"/usr/bin/kronvik\" --autostart"},
      {"\"/home/a b/kronvik\" --autostart --clock-in",
       "\"/home/a b/kronvik\" --autostart --clock-in"},
      {"\"/opt/$HOME/`x`/back\\slash/100%\" --autostart",
       "\"/opt/\\$HOME/\\`x\\`/back\\\\slash/100%%\" --autostart"},
      {"\"/opt/ząb/kronvik\" --autostart", "\"/opt/ząb/kronvik\" --autostart"},
  };
  for (const auto& c : cases) {
    const auto args = platform::command_text_args(c.command_text);
    EXPECT_EQ(platform::exec_from_args(args), c.exec);
    EXPECT_EQ(platform::command_text_from_args(platform::args_from_exec(c.exec)), c.command_text);
  }
}

// The file lives under XDG_CONFIG_HOME/autostart. A missing file reads as success with no entry,
// and removing it then also succeeds. Written text reads back unchanged.
TEST(XdgEntry, WrittenPrivatelyAndAtomicallyReadBackAndRemoved) {
  TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  const auto file = platform::autostart_file_path();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, config.path / "autostart" / "com.lumetra.kronvik.windows.desktop");

  platform::AutostartEntry& entry = platform::autostart_entry();
  auto absent = entry.read();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(entry.remove());  // nothing to delete counts as done

  const std::string text = "\"/home/a b/$x\\y/kronvik\" --autostart --clock-in";
  ASSERT_TRUE(entry.write(text));
  auto read = entry.read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, text);

  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  // The 0777 mask compares only permission bits: the file is 0600 and the folder 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the entry is in the folder: no temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file->parent_path()), {}), 1);
  auto bytes = platform::read_file(*file);
  ASSERT_TRUE(bytes);
  // On disk the Exec value is escaped once more for the key file, which doubles each backslash.
  // $x\y becomes \$x\\y for Exec, then \\$x\\\\y in the file.
  EXPECT_NE(bytes->find("Exec=\"/home/a b/\\\\$x\\\\\\\\y/kronvik\" --autostart --clock-in\n"),
            std::string::npos)
      << *bytes;

  ASSERT_TRUE(entry.remove());
  EXPECT_FALSE(std::filesystem::exists(*file));
  ::unsetenv("XDG_CONFIG_HOME");
}

// An unquoted Exec is read back as quoted command text. Hidden=true or
// X-GNOME-Autostart-enabled=false read as no entry, and a missing Exec reads as a present but
// empty text.
TEST(XdgEntry, EntriesTheDesktopSkipsCountAsAbsentAndBrokenOnesAreErrors) {
  TempDir dir;
  const auto file = dir.path / "entry.desktop";
  platform::XdgAutostartEntry entry(file);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"[Desktop Entry]\nExec=/usr/bin/kronvik --autostart\n", "\"/usr/bin/kronvik\" --autostart"},
      {"[Desktop Entry]\nExec=kronvik --autostart\nHidden=true\n", std::nullopt},
      {"[Desktop Entry]\nExec=kronvik\nX-GNOME-Autostart-enabled=false\n", std::nullopt},
      {"[Desktop Entry]\nType=Application\n", ""},
  };
  for (const auto& [content, expected] : cases) {
    ASSERT_TRUE(platform::write_file(file, content));
    auto read = entry.read();
    ASSERT_TRUE(read) << content;
    EXPECT_EQ(*read, expected) << content;
  }
  // Text that is not a key file is an error rather than an absent entry.
  ASSERT_TRUE(platform::write_file(file, "not a key file\n"));
  auto broken = entry.read();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("nieprawidłowy wpis autostartu: ")) << broken.error();
}

}  // namespace
}  // namespace kronvik
