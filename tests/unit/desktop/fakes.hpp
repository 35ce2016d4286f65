/*
 * Provides in-memory versions of the autostart entry and task scheduler ports, plus a temporary
 * folder. Tests set the public fields before the call under test and read them afterwards.
 * FakeEntry keeps the entry text and fails on demand. FakeScheduler records every tool run and
 * answers from a per-command outcome table, defaulting to success.
 */
#pragma once
// In-memory start entry and task scheduler for the autostart tests.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ports/autostart_entry.hpp"
#include "platform/ports/files.hpp"
#include "platform/ports/task_scheduler.hpp"

namespace kronvik::testing {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place, hence the mutable string. The whole tree is removed when
// the object is destroyed.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kronvik-autostart-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

class FakeEntry : public platform::AutostartEntry {
 public:
  std::optional<std::string> value;
  std::optional<std::string> read_error, write_error, remove_error;
  // The order of read, write and remove calls as made.
  std::vector<std::string> calls;

  // A set read_error wins; otherwise the current value is returned, where nullopt means no entry.
  std::expected<std::optional<std::string>, std::string> read() override {
    calls.push_back("read");
    if (read_error) return std::unexpected(*read_error);
    return value;
  }
  // On failure value stays as it was, which the failure rows of SetAutostartBody rely on.
  std::expected<void, std::string> write(std::string_view text) override {
    calls.push_back("write");
    if (write_error) return std::unexpected(*write_error);
    value = std::string(text);
    return {};
  }
  // A successful remove leaves no entry, so a later read gives nullopt.
  std::expected<void, std::string> remove() override {
    calls.push_back("remove");
    if (remove_error) return std::unexpected(*remove_error);
    value.reset();
    return {};
  }
};

// Records every run of the tool with the task file's bytes as they were at that moment.
class FakeScheduler : public platform::TaskScheduler {
 public:
  struct Run {
    fs::path program;
    std::vector<std::string> args;
    std::optional<std::string> task_file;  // the /XML file's bytes when it was passed
  };

  bool is_available = true;
  // The only names env_var knows; any other name gives nullopt.
  std::map<std::string, std::string> env = {{"USERNAME", "anna"}, {"USERDOMAIN", "FIRMA"}};
  fs::path temp;
  std::uint32_t pid = 4242;
  std::optional<std::string> temp_error;
  // Outcome per first argument ("/Create", "/Query", "/Delete"); default exit 0.
  std::map<std::string, std::expected<platform::ToolOutcome, std::string>> outcomes;
  std::vector<Run> runs;

  bool available() const override { return is_available; }
  std::optional<std::string> env_var(std::string_view name) const override {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::expected<fs::path, std::string> temp_dir() const override {
    if (temp_error) return std::unexpected(*temp_error);
    return temp;
  }
  std::uint32_t process_id() const override { return pid; }
  std::expected<platform::ToolOutcome, std::string> run_tool(
      const fs::path& program, const std::vector<std::string>& args) override {
    // A path after /XML is read at call time, so the task file's bytes are kept even if the file
    // goes later. The bound i + 1 < size ignores a trailing /XML.
    Run run{program, args, std::nullopt};
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "/XML")
        if (auto bytes = platform::read_file(args[i + 1])) run.task_file = *bytes;
    runs.push_back(run);
    // The table is keyed by the first argument, so args must not be empty. A missing key gives a
    // default ToolOutcome.
    auto it = outcomes.find(args.front());
    if (it == outcomes.end()) return platform::ToolOutcome{};
    return it->second;
  }
  // Gives the first argument of each run in order, for example {"/Query", "/Delete"}.
  std::vector<std::string> first_args() const {
    std::vector<std::string> out;
    for (auto& run : runs) out.push_back(run.args.front());
    return out;
  }
};

}  // namespace kronvik::testing
