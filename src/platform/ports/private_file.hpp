#pragma once
// Files only the user can read, for handing text to another program of the user without
// putting it on a command line: every user of the machine can read a process's arguments.
#include <filesystem>
#include <string_view>

#include "platform/ports/files.hpp"

namespace kronvik::platform {

// Where such files go: $XDG_RUNTIME_DIR when it names an absolute folder owned by the user
// that nobody else may write to (the login session's own, emptied at logout); otherwise
// PRIVATE_RUN_FOLDER in the data folder, created 0700 and set back to 0700 when it was wider.
FileResult<std::filesystem::path> private_file_dir();
inline constexpr std::string_view PRIVATE_RUN_FOLDER = "run";

// Creates `name` (a plain file name) in private_file_dir() with mode 0600 whatever the umask,
// holding the bytes. The name must be new: an existing file or link of that name is an error
// and is left alone. On failure nothing is left behind.
FileResult<std::filesystem::path> create_private_file(std::string_view name,
                                                      std::string_view bytes);

}  // namespace kronvik::platform
