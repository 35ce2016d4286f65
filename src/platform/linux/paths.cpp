#include "platform/ports/paths.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace kronvik::platform {

namespace {
// Only an absolute, non-empty value is a usable base; anything else counts as unset.
std::optional<std::filesystem::path> usable_base(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> base_dir(const std::optional<std::string>& xdg_value,
                                              const std::optional<std::string>& home,
                                              std::string_view xdg_default_under_home) {
  if (auto base = usable_base(xdg_value)) return base;
  if (auto base = usable_base(home)) return *base / xdg_default_under_home;
  return std::nullopt;
}

// Lexically normal, without the empty last element of a trailing slash.
std::filesystem::path normal_folder(const std::filesystem::path& folder) {
  auto normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// One plain folder name: anything else would put the folder somewhere other than the base.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}
}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> resolve_app_dir(const std::optional<std::string>& xdg_value,
                                                     const std::optional<std::string>& home,
                                                     std::string_view xdg_default_under_home) {
  auto base = base_dir(xdg_value, home, xdg_default_under_home);
  if (!base) return std::nullopt;
  return *base / APP_IDENTIFIER;
}

std::optional<std::filesystem::path> data_dir(std::string_view identifier) {
  if (!plain_name(identifier)) return std::nullopt;
  auto base = base_dir(env_var("XDG_DATA_HOME"), env_var("HOME"), ".local/share");
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<std::filesystem::path> config_dir() {
  return resolve_app_dir(env_var("XDG_CONFIG_HOME"), env_var("HOME"), ".config");
}

bool is_own_folder(const std::filesystem::path& folder) {
  const auto normal = normal_folder(folder);
  for (const auto& root : {data_dir(), config_dir()}) {
    if (!root) continue;
    const auto own = normal_folder(*root);
    const auto [own_end, _] = std::mismatch(own.begin(), own.end(), normal.begin(), normal.end());
    if (own_end == own.end()) return true;
  }
  return false;
}

void drop_unusable_xdg_variables() {
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const auto value = env_var(name);
    if (value && !usable_base(value)) unsetenv(name);
  }
}

std::optional<std::filesystem::path> exe_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  // A launcher replaced while it runs (a package upgrade) reads "<path> (deleted)"; the new
  // one sits at <path>. A file whose name really ends so is kept as it is.
  constexpr std::string_view DELETED = " (deleted)";
  const std::string& text = path.native();
  if (text.ends_with(DELETED) && !std::filesystem::exists(path, error))
    path = text.substr(0, text.size() - DELETED.size());
  return path;
}

std::optional<std::filesystem::path> exe_dir() {
  auto path = exe_path();
  if (!path || !path->has_parent_path()) return std::nullopt;
  return path->parent_path();
}

}  // namespace kronvik::platform
