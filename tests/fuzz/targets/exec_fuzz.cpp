// The Exec key of the autostart entry, which anyone may edit: its parser on any bytes, the
// quoting and parsing as a pair, and the whole entry file written and read back.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "platform/linux/xdg_autostart.hpp"

namespace ap = kronvik::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const std::vector<std::string> args = ap::args_from_exec(text);
  FUZZ_CHECK(ap::args_from_exec(ap::exec_from_args(args)) == args);

  // Any file content: read gives a command, nothing, or an error text, never a crash.
  static const std::filesystem::path file = fuzz::memory_file("autostart.desktop");
  ap::XdgAutostartEntry entry(file);
  fuzz::write_file(file, text);
  (void)entry.read();

  // A command text the entry can hold (a key file holds UTF-8 without NUL) reads back as the
  // same arguments.
  if (!fuzz::valid_utf8(text) || text.find('\0') != std::string_view::npos) return 0;
  fuzz::write_file(file, ap::autostart_file_text(text));  // what write() stores, without fsync
  const auto read = entry.read();
  FUZZ_CHECK(read && *read);
  FUZZ_CHECK(**read == ap::command_text_from_args(ap::command_text_args(text)));
  return 0;
}
