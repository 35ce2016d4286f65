// The start banner: the Windows name rule, the system line's sources, masking of a
// password in the server address, and the seven lines as written.
#include "app/diagnostics.hpp"

#include <gtest/gtest.h>

#include "log/log_capture.hpp"
#include "platform/ports/system_info.hpp"

namespace kronvik {
namespace {

TEST(WindowsName, Table) {
  const struct {
    std::string_view build;
    std::string_view name;
  } cases[] = {
      {"22000", "Windows 11"},      {"21999", "Windows 10"},      {"22631", "Windows 11"},
      {"+22631", "Windows 11"},     {"+21999", "Windows 10"},     {"++22631", "Windows 10"},
      {" 22631", "Windows 10"},     {"22631 ", "Windows 10"},     {"22631a", "Windows 10"},
      {"", "Windows 10"},           {"+", "Windows 10"},          {"-22631", "Windows 10"},
      {"4294967295", "Windows 11"}, {"4294967296", "Windows 10"},  // beyond 32 bits
      {"0022000", "Windows 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_name(c.build), c.name) << '"' << c.build << '"';
}

TEST(WindowsSystemText, MissingValuesKeepTheFrame) {
  EXPECT_EQ(windows_system_text("22631", 2861, "23H2"), "Windows 11 23H2 (build 22631.2861)");
  EXPECT_EQ(windows_system_text("19045", std::nullopt, ""), "Windows 10  (build 19045.?)");
  EXPECT_EQ(windows_system_text("", 5, "22H2"), "Windows 10 22H2 (build .5)");
}

TEST(LinuxSystemText, Fallbacks) {
  EXPECT_EQ(linux_system_text("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)");
  EXPECT_EQ(linux_system_text(std::nullopt, std::nullopt), "Linux (kernel ?)");
}

TEST(OsRelease, PrettyName) {
  using platform::parse_os_release_pretty_name;
  const struct {
    std::string_view text;
    std::optional<std::string> name;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
      {"PRETTY_NAME=Arch\n", "Arch"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"\n", "A \"quoted\" $name"},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"", "second"},
      {"# PRETTY_NAME=\"comment\"\nNAME=x\n", std::nullopt},
      {"PRETTY_NAME=\"\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_os_release_pretty_name(c.text), c.name) << c.text;
}

TEST(MaskUrlPassword, Table) {
  const struct {
    std::string_view url;
    std::string_view masked;
  } cases[] = {
      {"https://kronvik.example.com", "https://kronvik.example.com"},
      {"https://user:s3cret@kronvik.example.com/base", "https://user:***@kronvik.example.com/base"},
      {"https://user@kronvik.example.com", "https://user@kronvik.example.com"},
      {"https://user:@host", "https://user:@host"},
      {"https://:p@ss@host/x", "https://:***@host/x"},  // the last "@" ends the user-info
      {"https://host/path?u=a:b@c", "https://host/path?u=a:b@c"},  // "@" after the host
      {"https://host:8443/", "https://host:8443/"},
      {"not a url a:b@c", "not a url a:b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_password(c.url), c.masked) << c.url;
}

TEST(Banner, SevenLinesInOrder) {
  OAuthConfig config;
  config.base_url = "https://admin:hunter2@kronvik.example.com";
  config.redirect_port = 8765;
  BannerFacts facts{"Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)", "2.44.1", "3fa94c0e", 4321,
                    false};
  const std::vector<std::string> expected = {
      fmt::format("aplikacja: Kronvik-Windows 1.0.0 ({}, {})", build_kind(), architecture()),
      "system: Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)",
      "webview: 2.44.1",
      "uruchomienie: run=3fa94c0e pid=4321",
      "serwer: base_url=https://admin:***@kronvik.example.com client_id=windows-app "
      "scopes=chrome-ext redirect_port=8765 redirect_path=/callback",
      "ustawienia: appsettings.json brak (wartości domyślne)",
      "poziom logu: WARN",
  };
  EXPECT_EQ(banner_lines(log::Level::Warn, config, facts), expected);

  facts.appsettings_present = true;
  facts.webview_version.clear();
  const auto lines = banner_lines(log::Level::Trace, OAuthConfig{}, facts);
  EXPECT_EQ(lines[2], "webview: niedostępny (silnik nie podał wersji)");
  EXPECT_EQ(lines[5], "ustawienia: appsettings.json obecny");
  EXPECT_EQ(lines[6], "poziom logu: TRACE");
}

TEST(Banner, RunIdIsMadeEvenWhenInfoIsFilteredOut) {
  log::Capture capture(log::Level::Warn);
  log_banner(log::Level::Warn, OAuthConfig{}, "2.44.1");
  EXPECT_TRUE(capture.messages().empty());
  const auto facts = collect_banner_facts("x");
  EXPECT_EQ(facts.run_id.size(), 8u);
  EXPECT_GT(facts.pid, 0u);

  log::Capture info(log::Level::Info);
  log_banner(log::Level::Info, OAuthConfig{}, "2.44.1");
  ASSERT_EQ(info.records().size(), 7u);
  EXPECT_EQ(info.records()[3].message,
            "uruchomienie: run=" + facts.run_id + " pid=" + std::to_string(facts.pid));
  for (const auto& record : info.records()) {
    EXPECT_EQ(record.level, log::Level::Info);
    EXPECT_EQ(record.target, "kronvik_windows");
  }
}

}  // namespace
}  // namespace kronvik
