// The sign-in commands as the page calls them: login through the browser, cancel and reopen
// while it waits, sign-ins that overlap, logout with its revocation, and session_info.
#include <regex>

#include "harness.hpp"
#include "server/oauth.hpp"
#include "server/store.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;
using dev::Endpoint;

constexpr std::string_view ZOFIA = R"({"logged_in":true,"firstname":"Zofia","lastname":"Wójcik"})";
constexpr std::string_view LUKASZ =
    R"({"logged_in":true,"firstname":"Łukasz","lastname":"Żółkiewski"})";
constexpr std::string_view FINISHED =
    R"(rejected: {"code":null,"kind":"internal","message":"Logowanie już się zakończyło."})";
constexpr std::string_view CANCELLED =
    R"(rejected: {"code":null,"kind":"cancelled","message":"Logowanie anulowane."})";

class SignInCommands : public CommandsTest {
 protected:
  void sign_in_as(std::int64_t employee) {
    dev::AuthorizeOutcome outcome;
    outcome.employee = dev::EmployeeKey{"firma-demo", employee};
    server->set_authorize_outcome(outcome);
  }

  // The sign-in has opened its browser and its URL waits for reopening.
  bool waits_with(const std::string& url) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (manager->pending_login_url->get() != url) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  static std::string answer_of(std::future<Answer>& pending,
                               std::chrono::milliseconds timeout = 10s) {
    if (pending.wait_for(timeout) != std::future_status::ready) return "no answer";
    return text_of(pending.get());
  }

  bool login_slot_empty() {
    std::lock_guard lock(state->login_cancel.mutex);
    return !state->login_cancel.sender && state->login_cancel.login == 0;
  }
};

TEST_F(SignInCommands, LoginReplacesTheSessionShowsTheWindowAndAsksForTheAutomaticClockIn) {
  // First as another employee, with the automatic clock-in off.
  sign_in_as(102);
  ASSERT_EQ(text_of(sign_in()), LUKASZ);
  const Session before = session();
  EXPECT_FALSE(gate().pending);
  EXPECT_EQ(count_containing("automatyczny clock-in po zalogowaniu"), 0u);

  ASSERT_EQ(text_of(call("set_autostart", {{"enabled", true}, {"clockIn", true}})),
            R"({"enabled":true,"clock_in":true})");
  shell.main_window().clear_calls();
  shell.clear_events();
  capture.clear();

  sign_in_as(101);
  ASSERT_EQ(text_of(sign_in()), ZOFIA);
  EXPECT_NE(last_page.body.find("Zalogowano do Kronvik"), std::string::npos);

  // The old session is gone as a whole.
  const Session after = session();
  EXPECT_EQ(after.tenant_id, "firma-demo");
  EXPECT_EQ(after.employee_id, 101);
  EXPECT_EQ(after.firstname, "Zofia");
  EXPECT_EQ(after.lastname, "Wójcik");
  EXPECT_TRUE(after.access_token && after.refresh_token);
  EXPECT_NE(after.access_token, before.access_token);
  EXPECT_NE(after.refresh_token, before.refresh_token);
  EXPECT_EQ(read_session_file(session_file(), *protection)->refresh_token, after.refresh_token);
  EXPECT_EQ(text_of(call("session_info")), ZOFIA);

  EXPECT_TRUE(gate().pending);
  EXPECT_EQ(count_containing("automatyczny clock-in po zalogowaniu"), 1u);
  EXPECT_EQ(count_containing("zalogowano tenant=firma-demo employee_id=Some(101)"), 1u);
  EXPECT_EQ(shell.main_window().calls(),
            (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_EQ(count_containing("okno pokazane: po zalogowaniu"), 1u);
  EXPECT_EQ(shell.events(),
            (std::vector<shell::headless::EmittedEvent>{{"login-callback", nullptr}}));

  // Nothing of the finished sign-in is left to cancel or reopen.
  EXPECT_FALSE(manager->pending_login_url->get());
  EXPECT_TRUE(login_slot_empty());
  const auto opened = shell.opened_urls().size();
  EXPECT_EQ(text_of(call("reopen_login_browser")), FINISHED);
  EXPECT_EQ(shell.opened_urls().size(), opened);
  EXPECT_EQ(count_containing("komenda reopen_login_browser: kind=internal error_code=- "
                             "komunikat=Logowanie już się zakończyło."),
            1u);
}

TEST_F(SignInCommands, FailedSignInsAnswerTheErrorAndLeaveTheSessionAsItWas) {
  ASSERT_EQ(text_of(sign_in()), ZOFIA);
  const Session before = session();

  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool browser_opens;
    std::string answer;
    std::string log_line;
  };
  const std::string browser_text(OPEN_BROWSER_FAILED_TEXT);
  const Case cases[] = {
      {"refused on the consent screen",
       [&] {
         dev::AuthorizeOutcome outcome;
         outcome.error = "access_denied";
         server->set_authorize_outcome(outcome);
       },
       true,
       R"({"code":"access_denied","kind":"oauth","message":"Logowanie nie powiodło się. Odmówiono dostępu na ekranie zgody."})",
       "komenda login: kind=oauth error_code=access_denied komunikat=Logowanie nie powiodło się. "
       "Odmówiono dostępu na ekranie zgody."},
      {"no browser", [&] { shell.fail_browser("brak programu"); }, false,
       R"({"code":null,"kind":"internal","message":")" + browser_text + R"("})",
       "komenda login: kind=internal error_code=- komunikat=" + browser_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->set_authorize_outcome({});
    shell.fail_browser(std::nullopt);
    shell.main_window().clear_calls();
    capture.clear();
    c.arrange();
    const Answer answer = c.browser_opens ? sign_in() : call("login");
    EXPECT_EQ(text_of(answer), "rejected: " + c.answer);
    EXPECT_EQ(count_containing(c.log_line), 1u) << c.log_line;
    EXPECT_EQ(count_containing("komenda "), 1u);

    const Session now = session();
    EXPECT_EQ(now.refresh_token, before.refresh_token);
    EXPECT_EQ(now.employee_id, before.employee_id);
    EXPECT_TRUE(now.signed_in());
    EXPECT_TRUE(shell.main_window().calls().empty());
    EXPECT_FALSE(manager->pending_login_url->get());
    EXPECT_TRUE(login_slot_empty());
  }
}

TEST_F(SignInCommands, CancelWhileTheBrowserIsOpenEndsTheSignInAndKeepsTheSession) {
  ASSERT_EQ(text_of(sign_in()), ZOFIA);

  auto pending = shell.call("login");
  const std::string url = opened_url(2);
  ASSERT_TRUE(waits_with(url));

  // Reopening opens the same URL again.
  EXPECT_EQ(text_of(call("reopen_login_browser")), "null");
  EXPECT_EQ(opened_url(3), url);
  EXPECT_EQ(count_containing("logowanie: ponowne otwarcie przeglądarki"), 1u);

  // A browser that cannot be started: the error reaches the page and the log.
  shell.fail_browser("brak programu");
  const std::string browser_text(OPEN_BROWSER_FAILED_TEXT);
  EXPECT_EQ(text_of(call("reopen_login_browser")),
            R"(rejected: {"code":null,"kind":"internal","message":")" + browser_text + R"("})");
  EXPECT_EQ(count_containing("logowanie: nie można otworzyć przeglądarki: brak programu"), 1u);
  EXPECT_EQ(count_containing("komenda reopen_login_browser: kind=internal error_code=- "
                             "komunikat=" +
                             browser_text),
            1u);
  shell.fail_browser(std::nullopt);

  EXPECT_EQ(text_of(call("cancel_login")), "null");
  EXPECT_EQ(answer_of(pending), CANCELLED);
  EXPECT_EQ(count_containing("komenda login: kind=cancelled error_code=- "
                             "komunikat=Logowanie anulowane."),
            1u);
  EXPECT_EQ(text_of(call("session_info")), ZOFIA);
  EXPECT_TRUE(fs::exists(session_file()));

  // Nothing left: cancelling again is harmless, reopening finds the sign-in ended.
  EXPECT_EQ(text_of(call("cancel_login")), "null");
  EXPECT_EQ(text_of(call("reopen_login_browser")), FINISHED);
  EXPECT_FALSE(manager->pending_login_url->get());
  EXPECT_TRUE(login_slot_empty());
}

// A sign-in that ends clears only its own cancel sender and authorize URL, so one started
// while an earlier one was ending can still be reopened and cancelled.
TEST_F(SignInCommands, ASignInStartedWhileAnotherEndsCanStillBeReopenedAndCancelled) {
  // Two in a row, with a cancel in between: the second starts before the first has answered.
  auto first = shell.call("login");
  const std::string first_url = opened_url(1);
  ASSERT_TRUE(waits_with(first_url));
  EXPECT_EQ(text_of(call("cancel_login")), "null");
  auto second = shell.call("login");
  EXPECT_EQ(answer_of(first), CANCELLED);
  const std::string second_url = opened_url(2);
  ASSERT_NE(second_url, first_url);
  ASSERT_TRUE(waits_with(second_url));

  EXPECT_EQ(text_of(call("reopen_login_browser")), "null");
  EXPECT_EQ(opened_url(3), second_url);
  follow(second_url);
  EXPECT_EQ(answer_of(second), ZOFIA);

  // A new sign-in while one waits: the waiting one ends as cancelled, the new one goes on.
  auto third = shell.call("login");
  const std::string third_url = opened_url(4);
  ASSERT_TRUE(waits_with(third_url));
  auto fourth = shell.call("login");
  EXPECT_EQ(answer_of(third), CANCELLED);
  const std::string fourth_url = opened_url(5);
  ASSERT_TRUE(waits_with(fourth_url));
  EXPECT_EQ(fourth.wait_for(200ms), std::future_status::timeout);

  EXPECT_EQ(text_of(call("reopen_login_browser")), "null");
  EXPECT_EQ(opened_url(6), fourth_url);
  EXPECT_EQ(text_of(call("cancel_login")), "null");
  EXPECT_EQ(answer_of(fourth), CANCELLED);
  EXPECT_EQ(text_of(call("reopen_login_browser")), FINISHED);
  EXPECT_TRUE(login_slot_empty());

  // The cancelled sign-ins left the session of the completed one.
  EXPECT_EQ(text_of(call("session_info")), ZOFIA);
}

TEST_F(SignInCommands, LogoutSignsOutLocallyBeforeTheRevocationAndAlwaysAnswersNull) {
  struct Case {
    std::string name;
    dev::Fault fault;
    std::string info_prefix;  // "revoke -> {status} (" or empty when nothing came back
    std::string warn;         // the Warn line's beginning, or empty
    std::chrono::milliseconds min_wait;
    std::chrono::milliseconds max_wait;
  };
  const Case cases[] = {
      // Longer than the client's own limit in this fixture: the revocation has its own.
      {"answered after 8 s", dev::Fault::delayed(SLOWER_THAN_CLIENT_LIMIT), "revoke -> 200 (", "",
       SLOWER_THAN_CLIENT_LIMIT, 20000ms},
      {"refused", dev::Fault::oauth_error(400, "invalid_request", "Brak parametru token."),
       "revoke -> 400 (", R"(revoke odpowiedź serwera: content-type=application/json rozmiar=)",
       0ms, 9000ms},
      // An answer long after the revocation's 10 s limit tells that limit from the wait.
      {"no answer within 10 s", dev::Fault::delayed(30000ms), "",
       "revoke nie powiodło się req=", 9500ms, 25000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->clear_faults();
    ASSERT_EQ(text_of(sign_in()), ZOFIA);
    ASSERT_TRUE(fs::exists(session_file()));
    const std::string refresh_token = *session().refresh_token;
    server->clear_journal();
    server->set_fault(Endpoint::revoke, c.fault);
    capture.clear();

    const auto start = std::chrono::steady_clock::now();
    auto pending = shell.call("logout");
    // While the revocation is still on its way, the employee is already signed out.
    const std::string signed_out = R"({"logged_in":false,"firstname":null,"lastname":null})";
    std::string info = text_of(call("session_info"));
    for (int i = 0; i < 2000 && info != signed_out; ++i) {
      std::this_thread::sleep_for(5ms);
      info = text_of(call("session_info"));
    }
    EXPECT_EQ(info, signed_out);
    EXPECT_FALSE(fs::exists(session_file()));
    if (c.min_wait > 1s) {
      EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
    }

    EXPECT_EQ(answer_of(pending, 40s), "null");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, c.min_wait);
    EXPECT_LE(waited, c.max_wait);
    EXPECT_EQ(count_containing("wylogowanie na żądanie użytkownika"), 1u);

    // The request id of the log lines.
    std::string id;
    const std::regex req("req=([0-9a-f]{8})");
    for (const auto& record : capture.records()) {
      if (!record.message.starts_with("revoke")) continue;
      EXPECT_EQ(record.target, "kronvik_windows::oauth");
      std::smatch m;
      if (std::regex_search(record.message, m, req)) id = m[1];
    }
    ASSERT_EQ(id.size(), 8u);
    if (!c.info_prefix.empty()) {
      EXPECT_EQ(count_containing(c.info_prefix), 1u);
      EXPECT_EQ(count_containing(" ms) req=" + id), 1u);
    } else {
      EXPECT_EQ(count_containing("revoke -> "), 0u);
    }
    if (!c.warn.empty()) {
      EXPECT_EQ(count_containing(c.warn), 1u);
    } else {
      EXPECT_EQ(count_containing("revoke odpowiedź"), 0u);
      EXPECT_EQ(count_containing("revoke nie powiodło"), 0u);
    }
    if (c.name == "no answer within 10 s") {
      EXPECT_EQ(count_containing("revoke nie powiodło się req=" + id + ": kind=timeout"), 1u);
      continue;  // the server never answered it
    }

    // What went over the wire: the form in its order, no Accept, no bearer.
    const auto sent = journal(Endpoint::revoke);
    ASSERT_EQ(sent.size(), 1u);
    const auto& request = sent[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.query_value("tenant_id"), "firma-demo");
    std::string label;
    for (const auto& secret : server->issued_secrets())
      if (secret.value == refresh_token) label = secret.label;
    EXPECT_EQ(request.form, (std::vector<std::pair<std::string, std::string>>{
                                {"token", "***:" + label},
                                {"token_type_hint", "refresh_token"},
                                {"client_id", "windows-app"}}));
    EXPECT_EQ(request.header("X-Request-ID"), id);
    EXPECT_FALSE(request.header("Accept"));
    EXPECT_FALSE(request.header("Authorization"));
  }

  // Signed out already: the line, nothing sent, null.
  server->clear_faults();
  server->clear_journal();
  capture.clear();
  EXPECT_EQ(text_of(call("logout")), "null");
  EXPECT_EQ(count_containing("wylogowanie na żądanie użytkownika"), 1u);
  EXPECT_TRUE(journal(Endpoint::revoke).empty());
}

class RestoredSessionCommands : public CommandsTest {
 public:
  // As session.bin gives it at start: tenant and refresh token, no access token yet.
  static Session restored() {
    Session s;
    s.tenant_id = "firma-demo";
    s.refresh_token = "zapisany";
    return s;
  }
  RestoredSessionCommands() : CommandsTest(restored()) {}
};

TEST_F(RestoredSessionCommands, SessionInfoCountsARestoredSessionAsSignedIn) {
  EXPECT_EQ(text_of(call("session_info", {{"ignored", true}})),
            R"({"logged_in":true,"firstname":null,"lastname":null})");
}

}  // namespace
}  // namespace kronvik::testing
