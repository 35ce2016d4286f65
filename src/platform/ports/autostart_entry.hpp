#pragma once
// The per-user start entry that starts the program with the desktop session. Its content is
// one command text: the quoted program path followed by the switches
// ("\"/usr/bin/kronvik\" --autostart --clock-in"). Presence of the entry means "start with the
// session"; what it holds is interpreted by the portable code.
//
// Linux: an XDG autostart entry $XDG_CONFIG_HOME/autostart/com.lumetra.kronvik.windows.desktop
// whose Exec key holds the command text (Desktop Entry quoting).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kronvik::platform {

class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;
  // The command text; none when there is no entry; an error text when it cannot be read.
  virtual std::expected<std::optional<std::string>, std::string> read() = 0;
  // Creates or replaces the entry atomically.
  virtual std::expected<void, std::string> write(std::string_view command_text) = 0;
  // Deletes the entry; an entry that does not exist counts as deleted.
  virtual std::expected<void, std::string> remove() = 0;
};

// The process's entry (reads the environment at every call, so tests can move it).
AutostartEntry& autostart_entry();

}  // namespace kronvik::platform
