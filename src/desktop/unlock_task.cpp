/*
 * Builds and maintains the per-user scheduled task that starts the program with --unlock after a
 * session unlock. The task definition is written as XML, converted to UTF-16LE with a byte order
 * mark, saved as a temporary file named by the process id and handed to schtasks. The
 * TaskScheduler port runs the tool and also supplies environment variables, the temp folder and
 * availability. install_unlock_task and remove_unlock_task both begin from current_user, and
 * sync_unlock_task reads the start entry to choose between them, so the task follows the entry.
 * Failures travel as TaskResult error texts and end in one Warn line.
 */
#include "desktop/unlock_task.hpp"

#include <fmt/format.h>

#include "desktop/auto_clock_in.hpp"
#include "desktop/autostart.hpp"
#include "core/json_reader.hpp"
#include "log/logging.hpp"
#include "server/loopback.hpp"
#include "core/utf8.hpp"
#include "platform/ports/files.hpp"

namespace kronvik {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

void append_utf16le_unit(std::string& out, std::uint16_t unit) {
  // Low byte first, as UTF-16LE requires: unit 0x00E9 gives bytes E9 00.
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const utf8::Sequence sequence = utf8::sequence_at(text, pos);
  // An invalid sequence yields U+FFFD, but pos still moves by the sequence length, so decoding
  // continues after the bad bytes.
  const char32_t c = sequence.valid ? utf8::decode(text, pos, sequence.length) : REPLACEMENT;
  pos += sequence.length;
  return c;
}

std::string utf8_lossy(std::string_view bytes) { return utf8::repair(bytes); }

std::expected<CurrentUser, std::string> current_user(const platform::TaskScheduler& scheduler) {
  auto name = scheduler.env_var("USERNAME");
  if (!name) return std::unexpected(std::string(USERNAME_MISSING_TEXT));
  CurrentUser user{std::move(*name), scheduler.env_var("USERDOMAIN")};
  // An empty USERDOMAIN counts as unset, so task_user_id gives the bare name instead of one with a
  // leading backslash.
  if (user.domain && user.domain->empty()) user.domain.reset();
  return user;
}

std::string unlock_task_name(const CurrentUser& user) {
  // The raw name goes into the task name unescaped; only the copies inside the XML are escaped.
  return std::string(UNLOCK_TASK_PREFIX) + user.name;
}

std::string task_user_id(const CurrentUser& user) {
  return user.domain ? *user.domain + "\\" + user.name : user.name;
}

std::string unlock_task_xml(std::string_view user_id, std::string_view program_path) {
  const std::string id = loopback::xml_escape(user_id);
  // The path is made valid UTF-8 before escaping, so the later UTF-16 conversion reads well-formed
  // text.
  const std::string program = loopback::xml_escape(utf8_lossy(program_path));
  std::string xml;
  xml += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  xml += fmt::format("<Task version=\"1.2\" xmlns=\"{}\">\n", TASK_NAMESPACE);
  xml += "  <RegistrationInfo>\n";
  xml += "    <Author>Kronvik</Author>\n";
  xml +=
      "    <Description>Uruchamia Kronvik po odblokowaniu komputera (automatyczny clock-in). "
      "Tworzy je i usuwa aplikacja razem z uruchamianiem z Windows.</Description>\n";
  xml += "  </RegistrationInfo>\n";
  xml += "  <Triggers>\n";
  xml += "    <SessionStateChangeTrigger>\n";
  xml += "      <Enabled>true</Enabled>\n";
  xml += "      <StateChange>SessionUnlock</StateChange>\n";
  // The trigger and the principal use the same escaped id, so the task fires on this user's unlock
  // and runs as that user.
  xml += fmt::format("      <UserId>{}</UserId>\n", id);
  xml += "    </SessionStateChangeTrigger>\n";
  xml += "  </Triggers>\n";
  xml += "  <Principals>\n";
  xml += "    <Principal id=\"Author\">\n";
  xml += fmt::format("      <UserId>{}</UserId>\n", id);
  xml += "      <LogonType>InteractiveToken</LogonType>\n";
  xml += "      <RunLevel>LeastPrivilege</RunLevel>\n";
  xml += "    </Principal>\n";
  xml += "  </Principals>\n";
  xml += "  <Settings>\n";
  // Parallel lets a new start run while an earlier one is still running, and PT0S below sets no
  // run time limit.
  xml += "    <MultipleInstancesPolicy>Parallel</MultipleInstancesPolicy>\n";
  xml += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  xml += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  xml += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  xml += "    <Priority>5</Priority>\n";
  xml += "  </Settings>\n";
  // This Context must match the Principal id "Author" above.
  xml += "  <Actions Context=\"Author\">\n";
  xml += "    <Exec>\n";
  // The path is quoted so that spaces in it do not split the command.
  xml += fmt::format("      <Command>\"{}\"</Command>\n", program);
  xml += fmt::format("      <Arguments>{}</Arguments>\n", UNLOCK_SWITCH);
  xml += "    </Exec>\n";
  xml += "  </Actions>\n";
  xml += "</Task>\n";
  return xml;
}

std::string utf16le_file_bytes(std::string_view utf8_text) {
  // The bytes FF FE mark the file as UTF-16LE, which matches the encoding named in the XML
  // declaration.
  std::string out = "\xFF\xFE";
  // Each UTF-8 byte becomes at most two output bytes, so this reserve covers the whole text.
  out.reserve(2 + 2 * utf8_text.size());
  std::size_t pos = 0;
  while (pos < utf8_text.size()) {
    const char32_t c = next_code_point(utf8_text, pos);
    if (c < 0x10000) {
      append_utf16le_unit(out, static_cast<std::uint16_t>(c));
    } else {
      // Beyond the BMP a surrogate pair is written. U+1F600 gives v = 0xF600, high unit 0xD800 +
      // 0x3D = 0xD83D and low unit 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = c - 0x10000;
      append_utf16le_unit(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      append_utf16le_unit(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::filesystem::path task_file_path(const std::filesystem::path& temp_dir, std::uint32_t pid) {
  // The process id keeps two running processes from writing the same file.
  return temp_dir / fmt::format("kronvik-task-{}.xml", pid);
}

std::filesystem::path schtasks_program(const std::optional<std::string>& system_root) {
  if (!system_root) return "schtasks.exe";
  return std::filesystem::path(*system_root) / "System32" / "schtasks.exe";
}

std::vector<std::string> create_task_args(std::string_view task_name, std::string_view task_file) {
  // /F lets /Create replace an existing task of the same name, so reinstalling updates the
  // definition.
  return {"/Create", "/TN", std::string(task_name), "/XML", std::string(task_file), "/F"};
}

std::vector<std::string> query_task_args(std::string_view task_name) {
  return {"/Query", "/TN", std::string(task_name)};
}

std::vector<std::string> delete_task_args(std::string_view task_name) {
  return {"/Delete", "/TN", std::string(task_name), "/F"};
}

std::string schtasks_exit_text(std::string_view first_arg, std::uint32_t exit_code,
                               std::string_view standard_error) {
  // Codes with the top bit set print in hex: 0x80000001 prints as "0x80000001", while 1 prints as
  // "1".
  const std::string code = (exit_code & 0x80000000u) != 0 ? fmt::format("0x{:x}", exit_code)
                                                          : fmt::format("{}", exit_code);
  const std::string errors = utf8_lossy(standard_error);
  return fmt::format("schtasks {}: exit code: {} {}", first_arg, code,
                     json::trim_unicode_space(errors));
}

TaskResult run_schtasks(platform::TaskScheduler& scheduler, const std::vector<std::string>& args) {
  const auto program = schtasks_program(scheduler.env_var("SystemRoot"));
  auto outcome = scheduler.run_tool(program, args);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A launch failure keeps the runner's own error text. Only a completed run with a non-zero exit
  // gets the schtasks text.
  if (outcome->exit_code == 0) return {};
  return std::unexpected(schtasks_exit_text(args.empty() ? std::string_view() : args.front(),
                                            outcome->exit_code, outcome->standard_error));
}

TaskResult install_unlock_task(platform::TaskScheduler& scheduler, std::string_view program_path) {
  // Without a scheduler there is nothing to install, and that counts as success.
  if (!scheduler.available()) return {};
  auto user = current_user(scheduler);
  if (!user) return std::unexpected(std::move(user.error()));
  const std::string name = unlock_task_name(*user);
  const std::string xml = unlock_task_xml(task_user_id(*user), program_path);

  auto temp = scheduler.temp_dir();
  if (!temp) return std::unexpected(std::move(temp.error()));
  const auto file = task_file_path(*temp, scheduler.process_id());
  // The definition is written to a file first because /XML reads it from a path.
  if (auto written = platform::write_file(file, utf16le_file_bytes(xml)); !written)
    return std::unexpected(written.error().message);

  auto result = run_schtasks(scheduler, create_task_args(name, utf8_lossy(file.string())));
  (void)platform::delete_file(file);  // a leftover temporary file harms nothing
  return result;
}

TaskResult remove_unlock_task(platform::TaskScheduler& scheduler) {
  if (!scheduler.available()) return {};
  auto user = current_user(scheduler);
  if (!user) return std::unexpected(std::move(user.error()));
  const std::string name = unlock_task_name(*user);
  // No task (or no tool): nothing to remove.
  if (!run_schtasks(scheduler, query_task_args(name))) return {};
  // Delete runs only after a successful query, so a missing task never produces a warning.
  return run_schtasks(scheduler, delete_task_args(name));
}

void log_unlock_task_result(const TaskResult& result) {
  if (!result)
    log::warn(AUTOSTART_TARGET, "zadanie uruchamiania po odblokowaniu: {}", result.error());
}

void sync_unlock_task(platform::AutostartEntry& entry, platform::TaskScheduler& scheduler) {
  if (!scheduler.available()) {
    log::info(AUTOSTART_TARGET, "{}", NO_UNLOCK_TASK_TEXT);
    return;
  }
  auto value = entry.read();
  // A read error of the entry is logged like a task error, and the task is left as it is.
  if (!value) {
    log_unlock_task_result(std::unexpected(std::move(value.error())));
    return;
  }
  // No entry means the start with the session is off, so the task is removed.
  if (!*value) {
    log_unlock_task_result(remove_unlock_task(scheduler));
    return;
  }
  // The program path comes from the entry itself, so the task starts the same file: "\"C:\k.exe\"
  // --autostart" gives C:\k.exe.
  log_unlock_task_result(install_unlock_task(scheduler, program_path_from_command_text(**value)));
}

void sync_unlock_task() {
  sync_unlock_task(platform::autostart_entry(), platform::task_scheduler());
}

}  // namespace kronvik
