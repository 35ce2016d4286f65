#pragma once
// The start banner: seven Info lines at the top of every run's part of the log that tell a
// support reader what ran where (program and build, system, webview engine, run and
// process ids, server settings, configuration file, log level). Nothing depends on them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "log/logging.hpp"

namespace kronvik {

inline constexpr std::string_view START_LINE = "===== start Kronvik =====";

// From this build on, Windows calls itself Windows 11.
inline constexpr std::uint32_t WINDOWS_11_FIRST_BUILD = 22000;

// "Windows 11" when the build is a whole decimal number (digits, one leading "+" allowed,
// no blanks) that fits in 32 bits and is at least WINDOWS_11_FIRST_BUILD; else "Windows 10".
std::string_view windows_name(std::string_view current_build);
// "{name} {display version} (build {build}.{ubr})" with "?" for an unknown ubr.
std::string windows_system_text(std::string_view current_build, std::optional<std::uint32_t> ubr,
                                std::string_view display_version);
// "{pretty name} (kernel {release})" with "Linux" and "?" for what is unknown.
std::string linux_system_text(const std::optional<std::string>& pretty_name,
                              const std::optional<std::string>& kernel_release);

// The URL with the password of its user-info (if any) replaced by "***"; anything else,
// also a text that is no URL, unchanged.
std::string mask_url_password(std::string_view url);

// "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(log::Level level);

// Fixed when the program is built.
std::string_view build_kind();    // "release" or "debug"
std::string_view architecture();  // e.g. "x86_64"

// What the banner reports besides the level and the configuration.
struct BannerFacts {
  std::string system;           // the system line's value
  std::string webview_version;  // empty when the engine gave none
  std::string run_id;
  std::uint32_t pid = 0;
  bool appsettings_present = false;
};

// The seven lines, in their order.
std::vector<std::string> banner_lines(log::Level level, const OAuthConfig& config,
                                      const BannerFacts& facts);

// The facts of this process (makes the run id on its first use).
BannerFacts collect_banner_facts(std::string webview_version);

// Computes all seven lines, then logs each at Info under kronvik_windows.
void log_banner(log::Level level, const OAuthConfig& config, std::string webview_version);

}  // namespace kronvik
