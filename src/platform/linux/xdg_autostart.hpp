#pragma once
// The XDG autostart entry behind platform::AutostartEntry, and the Desktop Entry quoting of
// its Exec key (exposed for tests).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ports/autostart_entry.hpp"

namespace kronvik::platform {

inline constexpr std::string_view AUTOSTART_FILE_NAME = "com.lumetra.kronvik.windows.desktop";

// $XDG_CONFIG_HOME (or $HOME/.config)/autostart/com.lumetra.kronvik.windows.desktop.
std::optional<std::filesystem::path> autostart_file_path();

// The arguments of a command text: a double-quoted part is one argument (up to the next
// double quote, or the end), the rest splits at blanks and tabs.
std::vector<std::string> command_text_args(std::string_view command_text);
// Back again: the first argument in double quotes, the others after a blank each.
std::string command_text_from_args(const std::vector<std::string>& args);

// The Exec value (before the key file's own escaping): the first argument always quoted,
// others quoted when they hold a reserved character; inside quotes " ` $ \ are escaped with a
// backslash; every % is doubled.
std::string exec_from_args(const std::vector<std::string>& args);
// The arguments of an Exec value (after the key file's unescaping).
std::vector<std::string> args_from_exec(std::string_view exec);

// The whole entry file for a command text.
std::string autostart_file_text(std::string_view command_text);

// The entry in a given file (tests) or at autostart_file_path().
class XdgAutostartEntry final : public AutostartEntry {
 public:
  XdgAutostartEntry() = default;
  explicit XdgAutostartEntry(std::filesystem::path file) : file_(std::move(file)) {}

  std::expected<std::optional<std::string>, std::string> read() override;
  std::expected<void, std::string> write(std::string_view command_text) override;
  std::expected<void, std::string> remove() override;

 private:
  std::expected<std::filesystem::path, std::string> file() const;
  std::optional<std::filesystem::path> file_;
};

}  // namespace kronvik::platform
