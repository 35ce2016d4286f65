#pragma once
// appsettings.json beside the executable: the OAuth section (strictly validated) and the
// log level (read leniently). Never written; read at start-up only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "log/logging.hpp"

namespace kronvik {

// The server every installation without its own BaseUrl talks to; a deployment sets its
// real address in appsettings.json.
inline constexpr std::string_view DEFAULT_BASE_URL = "https://kronvik.example.com";
inline constexpr std::string_view APPSETTINGS_FILE_NAME = "appsettings.json";

// Defaults are the member initialisers: a missing key keeps them.
struct OAuthConfig {
  std::string base_url{DEFAULT_BASE_URL};
  std::string client_id = "windows-app";
  std::string scopes = "chrome-ext";
  std::uint16_t redirect_port = 0;  // 0: any free port
  std::string redirect_path = "/callback";
  friend bool operator==(const OAuthConfig&, const OAuthConfig&) = default;
};

struct AppSettings {
  OAuthConfig oauth;
};

struct LogLevelSection {
  std::optional<std::string> default_level;
};
struct LoggingSection {
  std::optional<LogLevelSection> log_level;
};
struct LoggingSettings {
  std::optional<LoggingSection> logging;
};

inline constexpr auto OAUTH_CONFIG_RECORD = json::record<OAuthConfig>(
    "OAuthConfig", json::defaulted("BaseUrl", &OAuthConfig::base_url, json::text),
    json::defaulted("ClientId", &OAuthConfig::client_id, json::text),
    json::defaulted("Scopes", &OAuthConfig::scopes, json::text),
    json::defaulted("RedirectPort", &OAuthConfig::redirect_port, json::uint16),
    json::defaulted("RedirectPath", &OAuthConfig::redirect_path, json::text));

inline constexpr auto APP_SETTINGS_RECORD = json::record<AppSettings>(
    "AppSettings", json::defaulted("OAuth", &AppSettings::oauth, OAUTH_CONFIG_RECORD));

inline constexpr auto LOG_LEVEL_SECTION_RECORD = json::record<LogLevelSection>(
    "LogLevelSection",
    json::defaulted("Default", &LogLevelSection::default_level, json::nullable(json::text)));
inline constexpr auto LOGGING_SECTION_RECORD = json::record<LoggingSection>(
    "LoggingSection", json::defaulted("LogLevel", &LoggingSection::log_level,
                                      json::nullable(LOG_LEVEL_SECTION_RECORD)));
inline constexpr auto LOGGING_SETTINGS_RECORD = json::record<LoggingSettings>(
    "LoggingSettings",
    json::defaulted("Logging", &LoggingSettings::logging, json::nullable(LOGGING_SECTION_RECORD)));

// The executable's folder joined with appsettings.json; none when it cannot be found.
std::optional<std::filesystem::path> appsettings_path();

OAuthConfig default_oauth_config();

// The first failed check's message, in check order; none when the configuration is valid.
std::optional<std::string> validate(const OAuthConfig& config);

// First read: OAuth section with validation; the error is the whole message text
// ("Nie można odczytać ...", "Nieprawidłowy ...", or a validation message).
std::expected<OAuthConfig, std::string> load_oauth_config();
std::expected<OAuthConfig, std::string> load_oauth_config(
    const std::optional<std::filesystem::path>& path);

// Second read: never fails; anything wrong gives Info.
log::Level read_log_level();
log::Level read_log_level(const std::optional<std::filesystem::path>& path);
// A level name: trimmed of Unicode white space, ASCII lower-cased, looked up; else Info.
log::Level parse_log_level_name(std::string_view name);

}  // namespace kronvik
