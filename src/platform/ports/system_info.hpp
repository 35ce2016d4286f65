#pragma once
// What the start banner says about the machine it runs on.
#include <optional>
#include <string>
#include <string_view>

namespace kronvik::platform {

// PRETTY_NAME of /etc/os-release (or /usr/lib/os-release); none when neither names one.
std::optional<std::string> os_pretty_name();
// The running kernel's release (uname -r); none when it cannot be asked.
std::optional<std::string> kernel_release();

// PRETTY_NAME of an os-release text: the last assignment wins; the value may be quoted with
// double or single quotes, and a backslash inside double quotes takes the next character
// literally. None when the key is absent or its value is empty.
std::optional<std::string> parse_os_release_pretty_name(std::string_view text);

}  // namespace kronvik::platform
