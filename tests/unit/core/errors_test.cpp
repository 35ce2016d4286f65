// Command errors: user texts, the object the page receives, and the one Warn line.
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log/log_capture.hpp"

namespace kronvik {
namespace {

// One AppError with its user text, the page object serialized as compact JSON text, and the Warn
// message logged for command clock_in.
struct ErrorCase {
  AppError error;
  std::string text;
  std::string object;  // serialized, byte for byte
  std::string log_line;
};

// Kinds without a code show null in the object and "-" after error_code= in the log line. The
// object's keys appear as code, kind, message, the sorted order in which nlohmann::json's default
// object stores them. For the oauth case, the user text places the given detail after a fixed
// sentence.
const ErrorCase CASES[] = {
    {AppError::session_expired(), "Sesja wygasła \u2013 zaloguj się ponownie.",
     R"({"code":null,"kind":"session_expired","message":"Sesja wygasła – zaloguj się ponownie."})",
     "komenda clock_in: kind=session_expired error_code=- komunikat=Sesja wygasła – zaloguj się "
     "ponownie."},
    {oauth_error("invalid_grant", "Spróbuj ponownie.", 400),
     "Logowanie nie powiodło się. Spróbuj ponownie.",
     R"({"code":"invalid_grant","kind":"oauth","message":"Logowanie nie powiodło się. Spróbuj ponownie."})",
     "komenda clock_in: kind=oauth error_code=invalid_grant komunikat=Logowanie nie powiodło się. "
     "Spróbuj ponownie."},
    {api_error("ACCESS_DENIED", "Nie masz uprawnień do rejestracji czasu pracy."),
     "Nie masz uprawnień do rejestracji czasu pracy.",
     R"({"code":"ACCESS_DENIED","kind":"api","message":"Nie masz uprawnień do rejestracji czasu pracy."})",
     "komenda clock_in: kind=api error_code=ACCESS_DENIED komunikat=Nie masz uprawnień do "
     "rejestracji czasu pracy."},
    {api_error("HTTP_503", "Serwer chwilowo niedostępny."), "Serwer chwilowo niedostępny.",
     R"({"code":"HTTP_503","kind":"api","message":"Serwer chwilowo niedostępny."})",
     "komenda clock_in: kind=api error_code=HTTP_503 komunikat=Serwer chwilowo niedostępny."},
    {AppError::network(), "Brak połączenia z serwerem Kronvik. Sprawdź połączenie z internetem.",
     R"({"code":null,"kind":"network","message":"Brak połączenia z serwerem Kronvik. Sprawdź połączenie z internetem."})",
     "komenda clock_in: kind=network error_code=- komunikat=Brak połączenia z serwerem Kronvik. "
     "Sprawdź połączenie "
     "z internetem."},
    {AppError::timeout(), "Serwer Kronvik nie odpowiada. Spróbuj ponownie.",
     R"({"code":null,"kind":"timeout","message":"Serwer Kronvik nie odpowiada. Spróbuj ponownie."})",
     "komenda clock_in: kind=timeout error_code=- komunikat=Serwer Kronvik nie odpowiada. Spróbuj "
     "ponownie."},
    {AppError::cancelled(), "Logowanie anulowane.",
     R"({"code":null,"kind":"cancelled","message":"Logowanie anulowane."})",
     "komenda clock_in: kind=cancelled error_code=- komunikat=Logowanie anulowane."},
    {AppError::login_timeout(), "Upłynął czas na zalogowanie. Spróbuj ponownie.",
     R"({"code":null,"kind":"login_timeout","message":"Upłynął czas na zalogowanie. Spróbuj ponownie."})",
     "komenda clock_in: kind=login_timeout error_code=- komunikat=Upłynął czas na zalogowanie. "
     "Spróbuj ponownie."},
    {AppError::internal("Nie można otworzyć przeglądarki."), "Nie można otworzyć przeglądarki.",
     R"({"code":null,"kind":"internal","message":"Nie można otworzyć przeglądarki."})",
     "komenda clock_in: kind=internal error_code=- komunikat=Nie można otworzyć przeglądarki."},
};

// For each kind, checks the text, the object and the log record. Comparing addresses shows that
// log_command_result returns the very Result it was given, so it can wrap a command's return
// value.
TEST(AppErrors, TextObjectAndLogLinePerKind) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(std::string(kind_name(c.error.kind)));
    EXPECT_EQ(app_error_message(c.error), c.text);
    EXPECT_EQ(serialize_app_error(c.error).dump(), c.object);

    // Capture at Warn level; exactly one record, at Warn under target kronvik_windows::commands,
    // must appear for a failed result.
    log::Capture capture(log::Level::Warn);
    const Result<int> failed = std::unexpected(c.error);
    EXPECT_EQ(&log_command_result("clock_in", failed), &failed);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "kronvik_windows::commands");
    EXPECT_EQ(records[0].message, c.log_line);
  }
}

// The HTTP status given to oauth_error (401 here) stays out of the page object, which keeps
// exactly three keys.
TEST(AppErrors, OAuthStatusNeverReachesThePage) {
  const auto object = serialize_app_error(oauth_error("invalid_client", "x", 401));
  EXPECT_EQ(object.size(), 3u);
  EXPECT_FALSE(object.contains("status"));
}

// With capture set to Error or Off, the Warn record for a failed result is not written. A
// successful Result writes nothing even with capture at Trace.
TEST(AppErrors, NoLineBelowWarnOrOnSuccess) {
  for (log::Level level : {log::Level::Error, log::Level::Off}) {
    log::Capture capture(level);
    log_command_result("clock_in", Result<int>(std::unexpected(AppError::timeout())));
    EXPECT_TRUE(capture.records().empty());
  }
  log::Capture capture(log::Level::Trace);
  log_command_result("clock_in", Result<int>(5));
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace kronvik
