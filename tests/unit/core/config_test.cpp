// appsettings.json: both reads of the same file, with the exact texts start-up shows.
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace kronvik {
namespace {

namespace fs = std::filesystem;

// Creates a directory under the system temp directory with a random numeric suffix and removes it
// together with its contents when the object is destroyed.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("kronvik-config-test-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload of remove_all reports failure in this variable instead of throwing,
    // so the destructor cannot throw.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Starts from a default OAuthConfig and applies the given lambda, so a case states only the fields
// that differ from the defaults.
OAuthConfig with(auto change) {
  OAuthConfig config;
  change(config);
  return config;
}

// Validation messages, shared by every case that fails the same check. They contain no "{path}",
// so they are compared as they stand.
const std::string BASE_URL_MESSAGE = "BaseUrl musi być adresem https://.";
const std::string CLIENT_ID_MESSAGE = "Brak ClientId.";
const std::string REDIRECT_PATH_MESSAGE = "RedirectPath musi zaczynać się od '/'.";

// One parameterized case. Both readers are checked against the same file content: config or
// message for load_oauth_config, and level for read_log_level.
struct ConfigCase {
  std::string name;
  std::optional<std::string> content;  // none: no file
  // Expected first read: the configuration, or the message; "{path}" stands for the file's path.
  std::optional<OAuthConfig> config;
  // Expected error text, used only when config is empty.
  std::string message;
  // The level read_log_level must return. Info is what a missing, unknown, wrongly typed or
  // unparsable setting gives in the cases below.
  log::Level level = log::Level::Info;
};

// Empty fixture; TestWithParam supplies GetParam for the ConfigCase instances listed below.
class ConfigFile : public testing::TestWithParam<ConfigCase> {};

// Reading the log level does not depend on the OAuth section passing validation.
// LevelBesideBadOAuth still yields Debug, but SyntaxFaultInsideLogging, which makes the whole file
// unparsable, yields Info.
TEST_P(ConfigFile, BothReads) {
  const ConfigCase& c = GetParam();
  TempDir dir;
  const fs::path file = dir.path() / "appsettings.json";
  // With no content, no file is written, which covers the missing-file path. Binary mode writes
  // the bytes unchanged, so the BOM, the raw "\xFF" and the "\n" reach the file exactly as given.
  if (c.content) std::ofstream(file, std::ios::binary) << *c.content;

  const auto loaded = load_oauth_config(file);
  if (c.config) {
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, *c.config);
  } else {
    std::string expected = c.message;
    // Replaces the first "{path}" (6 characters) with the file's path as text; messages without
    // the placeholder stay as they are.
    if (auto at = expected.find("{path}"); at != std::string::npos)
      expected.replace(at, 6, file.string());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), expected);
  }
  // Checked for every case, including those where the OAuth read fails.
  EXPECT_EQ(read_log_level(file), c.level);
}

// A value-initialized OAuthConfig, expected whenever the file supplies no OAuth keys.
// ConfigDefaults checks that it holds the same values as default_oauth_config.
const OAuthConfig DEFAULTS{};

// The last argument makes each case's name the test's suffix, so names must be unique and valid
// test-name identifiers.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigFile,
    testing::Values(
        ConfigCase{"NoFile", std::nullopt, DEFAULTS, ""},
        ConfigCase{"EmptyObject", "{}", DEFAULTS, ""},
        ConfigCase{"OAuthWithoutKeys", R"({"OAuth":{}})", DEFAULTS, ""},
        ConfigCase{"OnlyClientId", R"({"OAuth":{"ClientId":"desk"}})",
                   with([](auto& c) { c.client_id = "desk"; }), ""},
        ConfigCase{"AllKeysExactlyAsWritten",
                   R"({"OAuth":{"BaseUrl":"HTTPS://Kronvik.Example.COM/portal/","ClientId":" c ",
                       "Scopes":" s ","RedirectPort":65535,"RedirectPath":"/cb "}})",
                   OAuthConfig{"HTTPS://Kronvik.Example.COM/portal/", " c ", " s ", 65535, "/cb "},
                   ""},
        ConfigCase{"OAuthAsArray", R"({"OAuth":["https://a.example","desk"]})", with([](auto& c) {
                     // An array under OAuth fills fields by position: the first element goes to
                     // base_url and the second to client_id, and the rest keep their defaults.
                     // OAuthArrayTooLong shows that a sixth element is rejected.
                     c.base_url = "https://a.example";
                     c.client_id = "desk";
                   }),
                   ""},
        ConfigCase{"SectionNameInSmallLettersIsIgnored",
                   R"({"oauth":{"BaseUrl":"http://x","ClientId":""}})", DEFAULTS, ""},
        ConfigCase{"ZeroBytes", "", std::nullopt,
                   "Nieprawidłowy {path}: EOF while parsing a value at line 1 column 0"},
        ConfigCase{"ByteOrderMark", "\xEF\xBB\xBF{}", std::nullopt,
                   "Nieprawidłowy {path}: expected value at line 1 column 1"},
        ConfigCase{"CommaAfterLastMember", "{\n  \"OAuth\": {},\n}", std::nullopt,
                   "Nieprawidłowy {path}: trailing comma at line 3 column 1"},
        ConfigCase{"NotUtf8", "{\"OAuth\":{\"ClientId\":\"\xFF\"}}", std::nullopt,
                   "Nie można odczytać {path}: stream did not contain valid UTF-8"},
        ConfigCase{"OAuthTwice", R"({"OAuth":{},"OAuth":{}})", std::nullopt,
                   "Nieprawidłowy {path}: duplicate field `OAuth` at line 1 column 19"},
        ConfigCase{"OAuthNull", R"({"OAuth":null})", std::nullopt,
                   "Nieprawidłowy {path}: invalid type: null, expected struct OAuthConfig at line "
                   "1 column 13"},
        ConfigCase{"ClientIdNotText", R"({"OAuth":{"ClientId":7}})", std::nullopt,
                   "Nieprawidłowy {path}: invalid type: integer `7`, expected a string at line 1 "
                   "column 22"},
        ConfigCase{"OAuthArrayTooLong", R"({"OAuth":["https://a.example","c","s",0,"/cb",1]})",
                   std::nullopt, "Nieprawidłowy {path}: trailing characters at line 1 column 47"},
        // RedirectPort: a JSON integer 0..65535 and nothing else.
        ConfigCase{"PortTooLarge", R"({"OAuth":{"RedirectPort":70000}})", std::nullopt,
                   "Nieprawidłowy {path}: invalid value: integer `70000`, expected u16 at line 1 "
                   "column 30"},
        ConfigCase{
            "PortNegative", R"({"OAuth":{"RedirectPort":-1}})", std::nullopt,
            "Nieprawidłowy {path}: invalid value: integer `-1`, expected u16 at line 1 column 27"},
        ConfigCase{"PortWithFraction", R"({"OAuth":{"RedirectPort":8080.0}})", std::nullopt,
                   "Nieprawidłowy {path}: invalid type: floating point `8080.0`, expected u16 at "
                   "line 1 column 31"},
        ConfigCase{"PortAsText", R"({"OAuth":{"RedirectPort":"8080"}})", std::nullopt,
                   "Nieprawidłowy {path}: invalid type: string \"8080\", expected u16 at line 1 "
                   "column 31"},
        // Validation, in check order.
        ConfigCase{"SchemeHttp", R"({"OAuth":{"BaseUrl":"http://kronvik.example.com"}})",
                   std::nullopt, BASE_URL_MESSAGE},
        ConfigCase{"RelativeBaseUrl", R"({"OAuth":{"BaseUrl":"/api"}})", std::nullopt,
                   BASE_URL_MESSAGE},
        ConfigCase{"EmptyBaseUrl", R"({"OAuth":{"BaseUrl":""}})", std::nullopt, BASE_URL_MESSAGE},
        ConfigCase{"BaseUrlWithoutHost", R"({"OAuth":{"BaseUrl":"https://"}})", std::nullopt,
                   BASE_URL_MESSAGE},
        ConfigCase{"BaseUrlBadPort", R"({"OAuth":{"BaseUrl":"https://h:99999"}})", std::nullopt,
                   BASE_URL_MESSAGE},
        // Paths are joined to BaseUrl as text: a query or fragment would swallow them, user
        // info would go with every call.
        ConfigCase{"BaseUrlWithQuery", R"({"OAuth":{"BaseUrl":"https://h.example/?x="}})",
                   std::nullopt, BASE_URL_MESSAGE},
        ConfigCase{"BaseUrlWithEmptyQuery", R"({"OAuth":{"BaseUrl":"https://h.example?"}})",
                   std::nullopt, BASE_URL_MESSAGE},
        ConfigCase{"BaseUrlWithFragment", R"({"OAuth":{"BaseUrl":"https://h.example/#"}})",
                   std::nullopt, BASE_URL_MESSAGE},
        ConfigCase{"BaseUrlWithUserAndPassword",
                   R"({"OAuth":{"BaseUrl":"https://user:pw@h.example/portal"}})", std::nullopt,
                   BASE_URL_MESSAGE},
        ConfigCase{"BaseUrlWithEmptyUserInfo", R"({"OAuth":{"BaseUrl":"https://@h.example"}})",
                   std::nullopt, BASE_URL_MESSAGE},
        ConfigCase{"BaseUrlWithUserInfoBehindATab",
                   R"({"OAuth":{"BaseUrl":"https:/\t/\\user@h.example"}})", std::nullopt,
                   BASE_URL_MESSAGE},
        ConfigCase{"AtSignInThePathIsNoUserInfo",
                   R"({"OAuth":{"BaseUrl":"https://h.example/@team"}})",
                   with([](auto& c) { c.base_url = "https://h.example/@team"; }), ""},
        ConfigCase{"ClientIdBlanks", R"({"OAuth":{"ClientId":"   "}})", std::nullopt,
                   CLIENT_ID_MESSAGE},
        ConfigCase{"ClientIdUnicodeSpace", "{\"OAuth\":{\"ClientId\":\"\u00a0\u3000\"}}",
                   std::nullopt, CLIENT_ID_MESSAGE},
        ConfigCase{"RedirectPathWithoutSlash", R"({"OAuth":{"RedirectPath":"callback"}})",
                   std::nullopt, REDIRECT_PATH_MESSAGE},
        ConfigCase{"RedirectPathEmpty", R"({"OAuth":{"RedirectPath":""}})", std::nullopt,
                   REDIRECT_PATH_MESSAGE},
        ConfigCase{"OnlyFirstFailureReported",
                   R"({"OAuth":{"BaseUrl":"http://x","RedirectPath":"x"}})", std::nullopt,
                   BASE_URL_MESSAGE},
        // The log level: lenient, never stops the start.
        ConfigCase{"LevelWarningWithBlanks", R"({"Logging":{"LogLevel":{"Default":"  Warning "}}})",
                   DEFAULTS, "", log::Level::Warn},
        ConfigCase{"LevelCapitals", R"({"Logging":{"LogLevel":{"Default":"WARN"}}})", DEFAULTS, "",
                   log::Level::Warn},
        ConfigCase{"LevelInformation", R"({"Logging":{"LogLevel":{"Default":"Information"}}})",
                   DEFAULTS, "", log::Level::Info},
        ConfigCase{"LevelNone", R"({"Logging":{"LogLevel":{"Default":"none"}}})", DEFAULTS, "",
                   log::Level::Off},
        ConfigCase{"LevelCritical", R"({"Logging":{"LogLevel":{"Default":"Critical"}}})", DEFAULTS,
                   "", log::Level::Error},
        ConfigCase{"LevelUnicodeBlanks",
                   "{\"Logging\":{\"LogLevel\":{\"Default\":\"\u00a0trace\u3000\"}}}", DEFAULTS, "",
                   log::Level::Trace},
        ConfigCase{"LevelUnknownName", R"({"Logging":{"LogLevel":{"Default":"verbose"}}})",
                   DEFAULTS, "", log::Level::Info},
        ConfigCase{"LevelNull", R"({"Logging":{"LogLevel":{"Default":null}}})", DEFAULTS, "",
                   log::Level::Info},
        ConfigCase{"LevelAsNumber", R"({"Logging":{"LogLevel":{"Default":5}}})", DEFAULTS, "",
                   log::Level::Info},
        ConfigCase{"LogLevelAsText", R"({"Logging":{"LogLevel":"Debug"}})", DEFAULTS, "",
                   log::Level::Info},
        ConfigCase{"DefaultTwice",
                   R"({"Logging":{"LogLevel":{"Default":"Debug","Default":"Debug"}}})", DEFAULTS,
                   "", log::Level::Info},
        ConfigCase{"LevelBesideBadOAuth",
                   R"({"OAuth":{"ClientId":""},"Logging":{"LogLevel":{"Default":"debug"}}})",
                   std::nullopt, CLIENT_ID_MESSAGE, log::Level::Debug},
        ConfigCase{"SyntaxFaultInsideLogging", R"({"Logging":{"LogLevel":{"Default":"debug",}}})",
                   std::nullopt, "Nieprawidłowy {path}: trailing comma at line 1 column 43"}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// The defaults must pass validate (nullopt means no message). redirect_port 0 is among the
// expected defaults.
TEST(ConfigDefaults, DefaultBaseUrlIsSchemeAndHostOnly) {
  const OAuthConfig defaults = default_oauth_config();
  EXPECT_EQ(defaults.base_url, "https://kronvik.example.com");
  EXPECT_EQ(defaults.client_id, "windows-app");
  EXPECT_EQ(defaults.scopes, "chrome-ext");
  EXPECT_EQ(defaults.redirect_port, 0);
  EXPECT_EQ(defaults.redirect_path, "/callback");
  EXPECT_EQ(validate(defaults), std::nullopt);
}

// Having no path at all is not an error: the defaults come back and the level is Info.
TEST(ConfigDefaults, NoKnownPathGivesDefaultsAndInfo) {
  EXPECT_EQ(load_oauth_config(std::nullopt).value(), OAuthConfig{});
  EXPECT_EQ(read_log_level(std::nullopt), log::Level::Info);
}

// A directory named appsettings.json exists but cannot be read as a file. Only the message prefix
// is compared, because the rest of the text comes from the failed read. The level read still falls
// back to Info.
TEST(ConfigDefaults, UnreadableFileIsReported) {
  TempDir dir;
  const fs::path folder = dir.path() / "appsettings.json";
  fs::create_directories(folder);  // exists, but cannot be read as a file
  const auto loaded = load_oauth_config(folder);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("Nie można odczytać " + folder.string() + ": "))
      << loaded.error();
  EXPECT_EQ(read_log_level(folder), log::Level::Info);
}

// appsettings_path must give an absolute path whose last component is appsettings.json.
TEST(ConfigDefaults, FileBesideTheExecutable) {
  const auto path = appsettings_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename(), "appsettings.json");
  EXPECT_TRUE(path->is_absolute());
}

}  // namespace
}  // namespace kronvik
