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

// The API paths are joined to BaseUrl as text, so a "?" or "#" anywhere in it would put every
// path into the query or the fragment; user info would go with every request.
bool joinable_base(std::string_view base_url) {
  if (base_url.find_first_of("?#") != std::string_view::npos) return false;
  // Read as the parser reads it: tabs and line breaks removed, a backslash taken as a slash.
  std::string text(base_url);
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  // The authority: after the scheme and the slashes, up to the next slash.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::string_view rest = std::string_view(text).substr(colon + 1);
  rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
  const std::string_view authority = rest.substr(0, rest.find_first_of("/\\"));
  return authority.find('@') == std::string_view::npos;
}
}  // namespace

std::optional<std::filesystem::path> appsettings_path() {
  auto dir = platform::exe_dir();
  if (!dir || dir->empty()) return std::nullopt;
  return *dir / APPSETTINGS_FILE_NAME;
}

OAuthConfig default_oauth_config() { return OAuthConfig{}; }

std::optional<std::string> validate(const OAuthConfig& config) {
  const auto url = form::Url::parse(config.base_url);
  if (!url || url->scheme() != "https" || !joinable_base(config.base_url) ||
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
