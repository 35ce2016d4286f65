// The clock commands as the page calls them: what each sends, what it answers, and how its
// failures reach the page and the log.
#include "harness.hpp"
#include "server/oauth.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;
using dev::Endpoint;

class ClockCommands : public CommandsTest {
 protected:
  void SetUp() override {
    // 08:00 UTC on a Monday; dates in answers are the server's local time (TZ=UTC here).
    server->freeze_time(std::chrono::sys_days{std::chrono::year{2025} / 3 / 3} + 8h);
  }
};

// The steps share one signed-in session and run in order. Each wait advances server time before
// its call. Clock-out comes 3600 + 600 + 1800 = 6000 s after 08:00, which gives end 09:40 and
// seconds 5400 (6000 minus the 600 s pause).
TEST_F(ClockCommands, EachCommandSendsItsOwnRequestAndAnswersTheServersStatus) {
  ASSERT_EQ(text_of(sign_in()), R"({"logged_in":true,"firstname":"Zofia","lastname":"Wójcik"})");
  server->clear_journal();

  struct Step {
    std::string command;
    Json args;
    std::chrono::seconds wait;  // server time passing before the call
    Endpoint endpoint;
    std::string method;
    std::vector<std::pair<std::string, std::string>> form;
    // For clock_in, 14 is the length of the body "trigger=manual" (7 + 1 + 6). The 0 steps send an
    // empty body, and nullopt means a request with no body at all.
    std::optional<std::size_t> content_length;  // none: no body at all
    std::string answer;
  };
  const Step steps[] = {
      {"clock_status",
       Json::object(),
       0s,
       Endpoint::status,
       "GET",
       {},
       std::nullopt,
       R"({"status":"clocked_out","checkin":null,"auto_clockin_enabled":true,"clock_in_blocked":null})"},
      // The page's arguments are ignored: the trigger is always manual.
      {"clock_in",
       {{"trigger", "auto_start"}},
       0s,
       Endpoint::start,
       "POST",
       {{"trigger", "manual"}},
       14,
       R"({"status":"clocked_in","checkin":{"id":5001,"start_date":"2025-03-03T08:00:00+00:00",)"
       R"("end_date":null,"seconds":0,"pause_seconds":0,"pause_started_at":null},)"
       R"("auto_clockin_enabled":true,"clock_in_blocked":null})"},
      {"break_start",
       Json::object(),
       3600s,
       Endpoint::break_start,
       "POST",
       {},
       0,
       R"({"status":"on_break","checkin":{"id":5001,"start_date":"2025-03-03T08:00:00+00:00",)"
       R"("end_date":null,"seconds":3600,"pause_seconds":0,)"
       R"("pause_started_at":"2025-03-03T09:00:00+00:00"},"auto_clockin_enabled":true,)"
       R"("clock_in_blocked":null})"},
      {"break_stop",
       Json::object(),
       600s,
       Endpoint::break_stop,
       "POST",
       {},
       0,
       R"({"status":"clocked_in","checkin":{"id":5001,"start_date":"2025-03-03T08:00:00+00:00",)"
       R"("end_date":null,"seconds":3600,"pause_seconds":600,"pause_started_at":null},)"
       R"("auto_clockin_enabled":true,"clock_in_blocked":null})"},
      {"clock_out",
       {{"x", 1}},
       1800s,
       Endpoint::stop,
       "POST",
       {},
       0,
       R"({"status":"clocked_out","checkin":{"id":5001,"start_date":"2025-03-03T08:00:00+00:00",)"
       R"("end_date":"2025-03-03T09:40:00+00:00","seconds":5400,"pause_seconds":600,)"
       R"("pause_started_at":null},"auto_clockin_enabled":true,"clock_in_blocked":null})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    server->advance_time(step.wait);
    EXPECT_EQ(text_of(call(step.command, step.args)), step.answer);

    // The last request to the endpoint is the one that answered.
    auto sent = journal(step.endpoint);
    ASSERT_FALSE(sent.empty());
    const auto& request = sent.back();
    EXPECT_EQ(request.status, 200);
    EXPECT_EQ(request.method, step.method);
    EXPECT_EQ(request.query_value("tenant_id"), "firma-demo");
    EXPECT_EQ(request.form, step.form);
    EXPECT_EQ(request.content_length, step.content_length);
  }
  // A successful command writes no "komenda " line.
  EXPECT_EQ(count_containing("komenda "), 0u);
}

TEST_F(ClockCommands, FailuresAnswerTheErrorObjectAndAreLoggedOnceUnderTheCommandsName) {
  struct Case {
    std::string command;
    std::optional<std::pair<Endpoint, dev::Fault>> fault;
    std::string answer;
    std::string log_line;
  };
  // The status answer lacking "status" is rejected as INVALID_RESPONSE with this text as its
  // message.
  const std::string unexpected(UNEXPECTED_ANSWER_TEXT);
  const Case cases[] = {
      {"break_stop", std::nullopt,
       R"({"code":"NOT_CLOCKED_IN","kind":"api","message":"Praca nie została rozpoczęta."})",
       "komenda break_stop: kind=api error_code=NOT_CLOCKED_IN komunikat=Praca nie została "
       "rozpoczęta."},
      {"clock_out", std::pair{Endpoint::stop, dev::Fault::api_error(403, "ACCESS_DENIED", "x")},
       R"({"code":"ACCESS_DENIED","kind":"api","message":"Nie masz uprawnień do rejestracji czasu pracy."})",
       "komenda clock_out: kind=api error_code=ACCESS_DENIED komunikat=Nie masz uprawnień do "
       "rejestracji czasu pracy."},
      {"clock_status", std::pair{Endpoint::status, dev::Fault::respond(200, R"({"checkin":null})")},
       R"({"code":"INVALID_RESPONSE","kind":"api","message":")" + unexpected + R"("})",
       "komenda clock_status: kind=api error_code=INVALID_RESPONSE komunikat=" + unexpected},
      // Longer than the client's time limit in this fixture.
      {"break_start", std::pair{Endpoint::break_start, dev::Fault::delayed(SLOWER_THAN_CLIENT_LIMIT)},
       R"({"code":null,"kind":"timeout","message":"Serwer Kronvik nie odpowiada. Spróbuj ponownie."})",
       "komenda break_start: kind=timeout error_code=- komunikat=Serwer Kronvik nie odpowiada. "
       "Spróbuj ponownie."},
      {"clock_in", std::pair{Endpoint::start, dev::Fault::dropped_mid_body()},
       R"({"code":null,"kind":"network","message":"Brak połączenia z serwerem Kronvik. Sprawdź połączenie z internetem."})",
       "komenda clock_in: kind=network error_code=- komunikat=Brak połączenia z serwerem Kronvik. "
       "Sprawdź połączenie z internetem."},
  };

  // Signed out: nothing goes to the server.
  EXPECT_EQ(
      text_of(call("clock_in")),
      R"(rejected: {"code":null,"kind":"session_expired","message":"Sesja wygasła – zaloguj się ponownie."})");
  EXPECT_EQ(count_containing("komenda clock_in: kind=session_expired error_code=- "
                             "komunikat=Sesja wygasła – zaloguj się ponownie."),
            1u);
  EXPECT_TRUE(journal(Endpoint::start).empty());

  ASSERT_TRUE(sign_in());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Faults from the previous case are cleared, so each case meets only its own fault, or none
    // for break_stop.
    server->clear_faults();
    if (c.fault) server->set_fault(c.fault->first, c.fault->second);
    capture.clear();
    EXPECT_EQ(text_of(call(c.command)), "rejected: " + c.answer);
    // Each failure is logged exactly once under the command's name.
    EXPECT_EQ(count_containing("komenda "), 1u);
    EXPECT_EQ(count_containing(c.log_line), 1u) << c.log_line;
    // Every command error line must be a Warn under the "kronvik_windows::commands" target.
    for (const auto& record : capture.records()) {
      if (record.message.starts_with("komenda ")) {
        EXPECT_EQ(record.level, log::Level::Warn);
        EXPECT_EQ(record.target, "kronvik_windows::commands");
      }
    }
  }
}

}  // namespace
}  // namespace kronvik::testing
