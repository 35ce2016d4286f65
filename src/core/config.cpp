#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/form.hpp"
#include "core/ids.hpp"
#include "platform/ports/files.hpp"
#include "platform/ports/paths.hpp"

namespace kronvik {

namespace {
// Any API path will do: validation only asks whether an address can be built at all.
constexpr std::string_view PROBE_PATH = "api/ext/clockin/status";
constexpr std::string_view PROBE_TENANT = "tenant";
}  // namespace

std::optional<std::filesystem::path> appsettings_path() {
  auto dir = platform::exe_dir();
  if (!dir || dir->empty()) return std::nullopt;
  return *dir / APPSETTINGS_FILE_NAME;
}

OAuthConfig default_oauth_config() { return OAuthConfig{}; }

std::optional<std::string> validate(const OAuthConfig& config) {
  const auto url = form::Url::parse(config.base_url);
  if (!url || url->scheme() != "https" ||
      !try_endpoint_url(config.base_url, PROBE_PATH, PROBE_TENANT)) {
    return "BaseUrl musi być adresem https://.";
  }
  if (json::trim_unicode_space(config.client_id).empty()) return "Brak ClientId.";
  if (config.redirect_path.empty() || config.redirect_path.front() != '/') {
    return "RedirectPath musi zaczynać się od '/'.";
  }
  return std::nullopt;
}

std::expected<OAuthConfig, std::string> load_oauth_config(
    const std::optional<std::filesystem::path>& path) {
  OAuthConfig config = default_oauth_config();
  // A file that is not there (or cannot even be looked at) is the normal, unconfigured case.
  if (path && platform::file_metadata(*path)) {
    const auto text = platform::read_text_file(*path);
    if (!text) {
      return std::unexpected(
          fmt::format("Nie można odczytać {}: {}", path->string(), text.error().message));
    }
    auto settings = json::read_text(*text, APP_SETTINGS_RECORD);
    if (!settings) {
      return std::unexpected(
          fmt::format("Nieprawidłowy {}: {}", path->string(), settings.error().text()));
    }
    config = std::move(settings->oauth);
  }
  if (auto failure = validate(config)) return std::unexpected(std::move(*failure));
  return config;
}

std::expected<OAuthConfig, std::string> load_oauth_config() {
  return load_oauth_config(appsettings_path());
}

log::Level parse_log_level_name(std::string_view name) {
  std::string lower(json::trim_unicode_space(name));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (lower == "off" || lower == "none") return log::Level::Off;
  if (lower == "error" || lower == "critical") return log::Level::Error;
  if (lower == "warn" || lower == "warning") return log::Level::Warn;
  if (lower == "info" || lower == "information") return log::Level::Info;
  if (lower == "debug") return log::Level::Debug;
  if (lower == "trace") return log::Level::Trace;
  return log::Level::Info;
}

log::Level read_log_level(const std::optional<std::filesystem::path>& path) {
  if (!path) return log::Level::Info;
  const auto text = platform::read_text_file(*path);
  if (!text) return log::Level::Info;
  const auto settings = json::read_text(*text, LOGGING_SETTINGS_RECORD);
  if (!settings || !settings->logging || !settings->logging->log_level ||
      !settings->logging->log_level->default_level) {
    return log::Level::Info;
  }
  return parse_log_level_name(*settings->logging->log_level->default_level);
}

log::Level read_log_level() { return read_log_level(appsettings_path()); }

}  // namespace kronvik
