#pragma once
// Where the program keeps its files, and the environment it reads them from.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kronvik::platform {

// The application identifier that names the per-user folders.
inline constexpr std::string_view APP_IDENTIFIER = "com.lumetra.kronvik.windows";

// The value of an environment variable; nothing when it is not set (an empty value is a value).
std::optional<std::string> env_var(std::string_view name);

// $XDG_DATA_HOME (or $HOME/.local/share)/{identifier}. An empty or relative variable counts
// as unset; nothing when no usable base is found. The one rule for the data folder: the log,
// version.txt, the run marker, session.bin and the shell's own files all go where it says.
std::optional<std::filesystem::path> data_dir(std::string_view identifier = APP_IDENTIFIER);
// $XDG_CONFIG_HOME (or $HOME/.config)/com.lumetra.kronvik.windows, with the same rules.
std::optional<std::filesystem::path> config_dir();

// True for the program's own folders: data_dir(), config_dir() and every folder beneath
// either (compared as written, after lexical normalisation). The folders above them, and
// others beside them such as the autostart folder, are shared with other programs.
bool is_own_folder(const std::filesystem::path& folder);

// Removes XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_STATE_HOME where they are set
// but empty or relative, so that the libraries of the process (GLib, GTK, WebKitGTK) fall back
// as data_dir() does instead of writing under the working folder. Changes the environment:
// call first thing in main, while no other thread runs.
void drop_unusable_xdg_variables();

// The rule behind both folders, for given variable values (xdg_default_under_home is
// ".local/share" or ".config").
std::optional<std::filesystem::path> resolve_app_dir(const std::optional<std::string>& xdg_value,
                                                     const std::optional<std::string>& home,
                                                     std::string_view xdg_default_under_home);

// The running executable (/proc/self/exe) and its folder; nothing when unknown. A launcher
// replaced since it started is named by its path, without the " (deleted)" the kernel adds.
std::optional<std::filesystem::path> exe_path();
std::optional<std::filesystem::path> exe_dir();

}  // namespace kronvik::platform
