/*
 * Reports the operating system's pretty name from the first os-release file that can be read, and
 * the kernel release from uname. Each is nullopt when unknown.
 */
#include "platform/ports/system_info.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <iterator>
#include <string>

namespace kronvik::platform {
namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// One os-release value: unquoted, or in double quotes (with backslash escapes) or single
// quotes (taken as they are).
std::string unquote(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'')
    return std::string(raw.substr(1, raw.size() - 2));
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string value;
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // A backslash is dropped and the character after it is kept as it is; a backslash that is
      // the very last character is kept itself.
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      value.push_back(inner[i]);
    }
    return value;
  }
  return std::string(raw);
}

std::optional<std::string> read_whole(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::string> parse_os_release_pretty_name(std::string_view text) {
  constexpr std::string_view KEY = "PRETTY_NAME=";
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim_blanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A later PRETTY_NAME line overwrites an earlier one. Lines are trimmed first, so leading
    // blanks still match, but a blank before the '=' does not.
    if (line.starts_with(KEY)) found = unquote(trim_blanks(line.substr(KEY.size())));
  }
  // An empty value, as from PRETTY_NAME="", counts as no name.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::optional<std::string> os_pretty_name() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    // The first readable file decides, even if it has no PRETTY_NAME; the second file is read only
    // when the first cannot be opened.
    if (auto text = read_whole(path)) return parse_os_release_pretty_name(*text);
  }
  return std::nullopt;
}

std::optional<std::string> kernel_release() {
  struct utsname names {};
  if (uname(&names) != 0 || names.release[0] == '\0') return std::nullopt;
  return std::string(names.release);
}

}  // namespace kronvik::platform
