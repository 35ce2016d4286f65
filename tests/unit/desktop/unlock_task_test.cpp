// The unlock task: its definition, the UTF-16 file, the tool's argument lists and texts, and
// the install, removal and start-up sync over a recording task scheduler.
#include "desktop/unlock_task.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "log/log_capture.hpp"

namespace kronvik {
namespace {

using testing::FakeEntry;
using testing::FakeScheduler;
using testing::TempDir;

// The full definition for the user id and path used below: a trigger on unlocking that user's
// session, the user's interactive token at least privilege, parallel instances, no battery or time
// limit, and the program path in double quotes run with --unlock.
const std::string EXPECTED_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Author>Kronvik</Author>\n"
    "    <Description>Uruchamia Kronvik po odblokowaniu komputera (automatyczny clock-in). "
    "Tworzy je i usuwa aplikacja razem z uruchamianiem z Windows.</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <SessionStateChangeTrigger>\n"
    "      <Enabled>true</Enabled>\n"
    "      <StateChange>SessionUnlock</StateChange>\n"
    "      <UserId>FIRMA\\anna</UserId>\n"
    "    </SessionStateChangeTrigger>\n"
    "  </Triggers>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <UserId>FIRMA\\anna</UserId>\n"
    "      <LogonType>InteractiveToken</LogonType>\n"
    "      <RunLevel>LeastPrivilege</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>Parallel</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
    "    <Priority>5</Priority>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>\"C:\\Apps\\Client\\app.exe\"</Command>\n"
    "      <Arguments>--unlock</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

TEST(UnlockTaskXml, TheWholeDefinition) {
  EXPECT_EQ(unlock_task_xml("FIRMA\\anna", "C:\\Apps\\Client\\app.exe"), EXPECTED_XML);
}

// Characters special in XML, both in a user name and in a path.
TEST(UnlockTaskXml, UserIdAndPathAreEscapedTheTaskNameIsNot) {
  const CurrentUser user{"a&b<c>\"d'e", std::nullopt};
  // The task name takes the raw name after its prefix.
  EXPECT_EQ(unlock_task_name(user), "Kronvik-a&b<c>\"d'e");
  // Without a domain the user id is the bare name.
  EXPECT_EQ(task_user_id(user), "a&b<c>\"d'e");
  const std::string xml = unlock_task_xml(task_user_id(user), "C:\\R&D\\<x>\\app.exe");
  // &, <, > and " are escaped in the user id, while the apostrophe stays as it is.
  EXPECT_NE(xml.find("<UserId>a&amp;b&lt;c&gt;&quot;d'e</UserId>"), std::string::npos);
  // The path is escaped the same way inside the double quotes the command adds.
  EXPECT_NE(xml.find("<Command>\"C:\\R&amp;D\\&lt;x&gt;\\app.exe\"</Command>"), std::string::npos);
}

TEST(CurrentUser, NameRequiredDomainOptional) {
  FakeScheduler scheduler;
  // An empty domain counts as none, so the id is the bare name.
  scheduler.env = {{"USERNAME", "anna"}, {"USERDOMAIN", ""}};
  auto user = current_user(scheduler);
  ASSERT_TRUE(user);
  EXPECT_EQ(task_user_id(*user), "anna");
  // An empty name is still accepted, leaving nothing after the task name's prefix.
  scheduler.env = {{"USERNAME", ""}};
  ASSERT_TRUE(current_user(scheduler));
  EXPECT_EQ(unlock_task_name(*current_user(scheduler)), "Kronvik-");
  scheduler.env = {{"USERDOMAIN", "FIRMA"}};
  // A missing name is an error even with a domain set.
  EXPECT_EQ(current_user(scheduler), std::unexpected(std::string("brak zmiennej USERNAME")));
}

TEST(TaskFile, Utf16LittleEndianWithByteOrderMark) {
  // A byte order mark FF FE, then each UTF-16 unit low byte first: "A" gives 41 00.
  EXPECT_EQ(utf16le_file_bytes("A"), std::string("\xFF\xFE"
                                                 "A\0",
                                                 4));
  // A two-byte UTF-8 character becomes one unit, low byte first.
  EXPECT_EQ(utf16le_file_bytes("ż"), std::string("\xFF\xFE\x7C\x01", 4));
  // Outside the Basic Multilingual Plane: a surrogate pair (U+1F600 = D83D DE00).
  EXPECT_EQ(utf16le_file_bytes("\xF0\x9F\x98\x80"), std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
  // Invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(utf16le_file_bytes("\xC3"), std::string("\xFF\xFE\xFD\xFF", 4));
  const std::string bytes = utf16le_file_bytes(EXPECTED_XML);
  // Two bytes for the mark and two for each ASCII character.
  EXPECT_EQ(bytes.size(), 2 + 2 * EXPECTED_XML.size());  // the definition is ASCII
  // The file is the folder joined with a name carrying the given number.
  EXPECT_EQ(task_file_path("/tmp/u", 77), std::filesystem::path("/tmp/u/kronvik-task-77.xml"));
}

// A truncated sequence is one part; a lead byte whose next byte is out of range, and a byte that
// cannot start a sequence, are each a part alone, so the surrogate and the value beyond U+10FFFF
// give one replacement per byte.
TEST(Utf8Lossy, MaximalInvalidPartsBecomeOneReplacementEach) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"\xE2\x82", "\uFFFD"},  // truncated sequence
      {"\xE2\x82"
       "A",
       "\uFFFDA"},                                       // broken by an ASCII byte
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

TEST(Schtasks, ProgramArgumentsAndExitTexts) {
  // Without a system root the bare program name is used.
  EXPECT_EQ(schtasks_program(std::nullopt), std::filesystem::path("schtasks.exe"));
  // With one, the program under its System32 folder.
  EXPECT_EQ(schtasks_program("C:\\Windows"),
            std::filesystem::path("C:\\Windows") / "System32" / "schtasks.exe");
  // The arguments name the task and its XML file, with /F last.
  EXPECT_EQ(
      create_task_args("Kronvik-anna", "C:\\t\\f.xml"),
      (std::vector<std::string>{"/Create", "/TN", "Kronvik-anna", "/XML", "C:\\t\\f.xml", "/F"}));
  EXPECT_EQ(query_task_args("K"), (std::vector<std::string>{"/Query", "/TN", "K"}));
  EXPECT_EQ(delete_task_args("K"), (std::vector<std::string>{"/Delete", "/TN", "K", "/F"}));

  // The tool's output follows the code, trimmed of the surrounding line breaks.
  EXPECT_EQ(schtasks_exit_text("/Create", 1, "\r\nBŁĄD: Odmowa dostępu.\r\n"),
            "schtasks /Create: exit code: 1 BŁĄD: Odmowa dostępu.");
  // 0x80070005 is shown in hex; empty output still leaves the space after the code.
  EXPECT_EQ(schtasks_exit_text("/Delete", 0x80070005u, ""),
            "schtasks /Delete: exit code: 0x80070005 ");
  // The largest positive 32-bit value stays decimal; an invalid byte in the output becomes U+FFFD.
  EXPECT_EQ(schtasks_exit_text("/Create", 0x7fffffffu, "x\xFF"),
            "schtasks /Create: exit code: 2147483647 x\uFFFD");
}

class UnlockTaskFlow : public ::testing::Test {
 protected:
  // Task files go into the test's own folder, and SystemRoot makes the program path resolve under
  // System32.
  UnlockTaskFlow() {
    scheduler.temp = temp.path;
    scheduler.env["SystemRoot"] = "C:\\Windows";
  }
  // Only Warn records, to check what the sync reports.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (auto& r : capture.records())
      if (r.level == log::Level::Warn) out.push_back(r.message);
    return out;
  }
  log::Capture capture;
  TempDir temp;
  FakeScheduler scheduler;
  FakeEntry entry;
};

TEST_F(UnlockTaskFlow, InstallWritesTheFileRunsCreateAndDeletesTheFile) {
  ASSERT_TRUE(install_unlock_task(scheduler, "C:\\Apps\\Client\\app.exe"));
  ASSERT_EQ(scheduler.runs.size(), 1u);
  const auto& run = scheduler.runs[0];
  // Named with the number the fake supplies.
  const auto file = temp.path / "kronvik-task-4242.xml";
  EXPECT_EQ(run.program, std::filesystem::path("C:\\Windows") / "System32" / "schtasks.exe");
  EXPECT_EQ(run.args, create_task_args("Kronvik-anna", file.string()));
  // The fake keeps the file's bytes as they were when the tool ran, so the file existed then.
  EXPECT_EQ(run.task_file, utf16le_file_bytes(EXPECTED_XML));
  // The file is gone once the run is over.
  EXPECT_FALSE(std::filesystem::exists(file));

  // A refused /Create is the result, and the file is still deleted.
  scheduler.outcomes["/Create"] = platform::ToolOutcome{1, "Odmowa"};
  EXPECT_EQ(install_unlock_task(scheduler, "x"),
            std::unexpected(std::string("schtasks /Create: exit code: 1 Odmowa")));
  EXPECT_FALSE(std::filesystem::exists(file));

  // An unwritable task file: the tool is not run.
  scheduler.temp = temp.path / "missing";
  scheduler.runs.clear();
  EXPECT_FALSE(install_unlock_task(scheduler, "x"));
  EXPECT_TRUE(scheduler.runs.empty());
}

TEST_F(UnlockTaskFlow, RemovalQueriesFirstAndAMissingTaskIsNoError) {
  ASSERT_TRUE(remove_unlock_task(scheduler));
  // first_args lists the first argument of each run: the task is queried before it is deleted.
  EXPECT_EQ(scheduler.first_args(), (std::vector<std::string>{"/Query", "/Delete"}));

  scheduler.runs.clear();
  // A failed query means there is no task, so nothing is deleted and removal succeeds.
  scheduler.outcomes["/Query"] = platform::ToolOutcome{1, "BŁĄD: nie istnieje"};
  EXPECT_TRUE(remove_unlock_task(scheduler));
  EXPECT_EQ(scheduler.first_args(), std::vector<std::string>{"/Query"});

  scheduler.outcomes.clear();
  // The tool fails to run at all, and its error text comes back unchanged.
  scheduler.outcomes["/Delete"] = std::unexpected(std::string("The system cannot find the file"));
  EXPECT_EQ(remove_unlock_task(scheduler),
            std::unexpected(std::string("The system cannot find the file")));
  EXPECT_TRUE(warnings().empty());  // the caller logs
}

TEST_F(UnlockTaskFlow, SyncFollowsTheEntryAndLogsEveryFailureOnce) {
  // Each row sets the autostart entry (its value or the error reading it) and the environment,
  // then names the runs and the single warning expected.
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> read_error;
    std::map<std::string, std::string> env;
    std::vector<std::string> runs;
    std::optional<std::string> warn;
    std::optional<std::string> installed_path;
  };
  // A present entry installs the task for the quoted program in it; an absent one removes the
  // task; a read error or a missing user name runs nothing and logs one warning.
  const Case cases[] = {
      {"entry present",
       "\"C:\\Apps\\Client\\app.exe\" --autostart --clock-in",
       {},
       {{"USERNAME", "anna"}},
       {"/Create"},
       {},
       "C:\\Apps\\Client\\app.exe"},
      {"entry absent", std::nullopt, {}, {{"USERNAME", "anna"}}, {"/Query", "/Delete"}, {}, {}},
      {"entry unreadable",
       {},
       "Access is denied. (os error 5)",
       {{"USERNAME", "anna"}},
       {},
       "zadanie uruchamiania po odblokowaniu: Access is denied. (os error 5)",
       {}},
      {"no user name",
       "\"x\" --autostart",
       {},
       {},
       {},
       "zadanie uruchamiania po odblokowaniu: brak zmiennej USERNAME",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with an empty capture and an empty run list.
    capture.clear();
    scheduler.runs.clear();
    scheduler.env = c.env;
    entry.value = c.value;
    entry.read_error = c.read_error;
    sync_unlock_task(entry, scheduler);
    EXPECT_EQ(scheduler.first_args(), c.runs);
    EXPECT_EQ(warnings(), c.warn ? std::vector<std::string>{*c.warn} : std::vector<std::string>{});
    if (c.installed_path) {
      // The file must hold the definition for the path taken from between the entry's quotes,
      // without the switches after it.
      ASSERT_TRUE(scheduler.runs[0].task_file);
      EXPECT_EQ(*scheduler.runs[0].task_file,
                utf16le_file_bytes(unlock_task_xml("anna", *c.installed_path)));
    }
  }
}

TEST_F(UnlockTaskFlow, WithoutATaskSchedulerNothingRunsAndTheSyncSaysSo) {
  scheduler.is_available = false;
  entry.value = "\"x\" --autostart";
  // Install and removal succeed without running the tool.
  EXPECT_TRUE(install_unlock_task(scheduler, "x"));
  EXPECT_TRUE(remove_unlock_task(scheduler));
  sync_unlock_task(entry, scheduler);
  EXPECT_TRUE(scheduler.runs.empty());
  // The sync does not even read the entry.
  EXPECT_TRUE(entry.calls.empty());
  // The single record is the Info line saying that no unlock task is made.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::Info);
  EXPECT_EQ(capture.records()[0].target, "kronvik_windows::autostart");
  EXPECT_EQ(capture.records()[0].message, NO_UNLOCK_TASK_TEXT);
  // The real scheduler port reports none where these tests run.
  EXPECT_FALSE(platform::task_scheduler().available());
}

}  // namespace
}  // namespace kronvik
