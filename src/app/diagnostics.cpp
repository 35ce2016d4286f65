/*
 * Builds the start banner from facts about the running process. collect_banner_facts gathers the
 * system line, process id, run id and whether the settings file exists. banner_lines formats these
 * with the configuration and level into fixed lines, and log_banner writes them at Info. The pure
 * formatters (windows_name, mask_url_password, level_name) take plain values, so they can be
 * checked without the platform.
 */
#include "app/diagnostics.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/ids.hpp"
#include "platform/ports/files.hpp"
#include "platform/ports/processes.hpp"
#include "platform/ports/system_info.hpp"

namespace kronvik {

// Parses the whole text as an unsigned 32-bit number: "+22000" gives Windows 11 and "19045" gives
// Windows 10, while " 22000", "22000a" or a value too large for 32 bits all fall back to Windows
// 10 through the checks below.
std::string_view windows_name(std::string_view current_build) {
  std::string_view digits = current_build;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t build = 0;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return "Windows 10";
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), build);
  // A partial parse or an out-of-range value counts as unknown, and unknown reads as Windows 10.
  if (error != std::errc() || end != digits.data() + digits.size()) return "Windows 10";
  return build >= WINDOWS_11_FIRST_BUILD ? "Windows 11" : "Windows 10";
}

std::string windows_system_text(std::string_view current_build, std::optional<std::uint32_t> ubr,
                                std::string_view display_version) {
  return fmt::format("{} {} (build {}.{})", windows_name(current_build), display_version,
                     current_build, ubr ? std::to_string(*ubr) : std::string("?"));
}

std::string linux_system_text(const std::optional<std::string>& pretty_name,
                              const std::optional<std::string>& kernel_release) {
  return fmt::format("{} (kernel {})", pretty_name.value_or("Linux"), kernel_release.value_or("?"));
}

std::string mask_url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const std::size_t colon = url.substr(0, at).find(':', authority);
  // No colon, or an empty password as in "u:@host", leaves the URL as it is.
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, colon + 1), url.substr(at));
}

std::string_view level_name(log::Level level) {
  switch (level) {
    case log::Level::Off:
      return "OFF";
    case log::Level::Error:
      return "ERROR";
    case log::Level::Warn:
      return "WARN";
    case log::Level::Info:
      return "INFO";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the named levels, which is then shown as INFO.
  return "INFO";
}

std::string_view build_kind() {
#ifdef NDEBUG
  return "release";
#else
  return "debug";
#endif
}

std::string_view architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::vector<std::string> banner_lines(log::Level level, const OAuthConfig& config,
                                      const BannerFacts& facts) {
  return {
      fmt::format("aplikacja: Kronvik-Windows 1.0.0 ({}, {})", build_kind(), architecture()),
      fmt::format("system: {}", facts.system),
      facts.webview_version.empty() ? std::string("webview: niedostępny (silnik nie podał wersji)")
                                    : fmt::format("webview: {}", facts.webview_version),
      fmt::format("uruchomienie: run={} pid={}", facts.run_id, facts.pid),
      fmt::format("serwer: base_url={} client_id={} scopes={} redirect_port={} redirect_path={}",
                  mask_url_password(config.base_url), config.client_id, config.scopes,
                  config.redirect_port, config.redirect_path),
      fmt::format("ustawienia: appsettings.json {}",
                  facts.appsettings_present ? "obecny" : "brak (wartości domyślne)"),
      fmt::format("poziom logu: {}", level_name(level)),
  };
}

BannerFacts collect_banner_facts(std::string webview_version) {
  BannerFacts facts;
  facts.system = linux_system_text(platform::os_pretty_name(), platform::kernel_release());
  facts.webview_version = std::move(webview_version);
  facts.run_id = run_id();
  facts.pid = platform::current_pid();
  const auto settings = appsettings_path();
  // Present only when the settings path is known and its metadata can be read; a file whose
  // metadata fails reads as absent.
  facts.appsettings_present = settings && platform::file_metadata(*settings).has_value();
  return facts;
}

void log_banner(log::Level level, const OAuthConfig& config, std::string webview_version) {
  // All of the work is done even when Info is filtered out (the run id above all).
  const auto lines = banner_lines(level, config, collect_banner_facts(std::move(webview_version)));
  for (const auto& line : lines) log::info(log::MAIN_TARGET, "{}", line);
}

}  // namespace kronvik
