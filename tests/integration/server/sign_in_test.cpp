// The browser sign-in end to end: authorize page, loopback redirect, checks, code exchange.
#include <boost/asio/ip/tcp.hpp>

#include "harness.hpp"
#include "core/form.hpp"
#include "server/store.hpp"
#include "support/other_user.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;

// Returns the first query value named `name`, or an empty string when there is none, so an absent
// parameter and an empty one look the same; callers pass URLs that parse, since the parse result
// is dereferenced directly.
std::string query_value(const std::string& url, std::string_view name) {
  auto parsed = form::Url::parse(url);
  for (auto& [k, v] : parsed->query_pairs())
    if (k == name) return v;
  return {};
}

using SignIn = ServerClientTest;

// Arguments go, in order, to error, state override and tenant override; for example outcome({},
// {}, "") sets only an empty tenant and leaves the other two unset.
dev::AuthorizeOutcome outcome(std::optional<std::string> error, std::optional<std::string> state,
                              std::optional<std::string> tenant) {
  dev::AuthorizeOutcome o;
  o.error = std::move(error);
  o.state_override = std::move(state);
  o.tenant_override = std::move(tenant);
  return o;
}

// Runs a full sign-in through the fake browser. It then checks the authorize URL, the form and
// headers of the code exchange, the stored session and the masked log lines. Last, it makes a
// status call and restores the session from session.bin.
TEST_F(SignIn, ThroughTheBrowserToASessionThatServesTheAttendanceApi) {
  signed_in();
  ASSERT_FALSE(HasFailure());

  // The page the loopback listener served to the browser after the redirect; the listener must
  // also have reported exactly one redirect.
  const Fetched page = browser.page();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Zalogowano do Kronvik</h1>"), std::string::npos);
  EXPECT_EQ(redirect_notices, 1);

  // One authorize URL: opened, kept for reopening, and its redirect URI is the exchange's.
  ASSERT_EQ(browser.opened_urls.size(), 1u);
  const std::string url = browser.opened_urls[0];
  EXPECT_EQ(manager->pending_login_url->get(), url);
  EXPECT_TRUE(url.starts_with(server->base_url() + "/ext-oauth/authorize?response_type=code&"
                              "client_id=windows-app&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
  // The value is read back decoded from the query, so it can be compared as-is with the
  // redirect_uri that the exchange sends in its form.
  const std::string redirect_uri = query_value(url, "redirect_uri");
  EXPECT_TRUE(redirect_uri.ends_with("/callback"));
  EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
  EXPECT_EQ(query_value(url, "state").size(), 22u);
  // 43 characters is the length of an unpadded base64url SHA-256 digest, the S256 challenge form.
  EXPECT_EQ(query_value(url, "code_challenge").size(), 43u);

  auto exchanges = journal(dev::Endpoint::token);
  ASSERT_EQ(exchanges.size(), 1u);
  const auto& exchange = exchanges[0];
  // Keys are collected in order and compared as a vector, so the order in which the client writes
  // the form fields is checked too, not just which fields are present.
  std::vector<std::string> keys;
  for (auto& [k, v] : exchange.form) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"grant_type", "code", "redirect_uri", "code_verifier",
                                            "client_id"}));
  EXPECT_EQ(exchange.form_value("redirect_uri"), redirect_uri);
  EXPECT_EQ(exchange.form_value("client_id"), "windows-app");
  // The exchange must carry its credentials only in the form: no Accept, Authorization or Expect
  // header.
  EXPECT_FALSE(exchange.header("Accept"));
  EXPECT_FALSE(exchange.header("Authorization"));
  EXPECT_FALSE(exchange.header("Expect"));
  EXPECT_EQ(exchange.header("User-Agent"), "Kronvik-Windows/1.0.0");
  EXPECT_EQ(exchange.header("X-Request-ID")->size(), 8u);
  EXPECT_EQ(exchange.header("Content-Type"), "application/x-www-form-urlencoded");

  // The test expects the default authorize outcome to sign in the first seeded employee.
  const auto employee = dev::seeded_employees().front();
  const Session s = session();
  EXPECT_EQ(s.tenant_id, employee.tenant_id);
  EXPECT_EQ(s.employee_id, employee.id);
  EXPECT_EQ(s.firstname, employee.firstname);
  EXPECT_TRUE(s.access_token && s.refresh_token && s.expires_at);
  EXPECT_TRUE(s.signed_in());

  // The log: the URL with state and challenge masked, parameter names only.
  EXPECT_TRUE(capture.contains("state=***&code_challenge=***&code_challenge_method=S256 redirect_uri=" +
                               redirect_uri));
  EXPECT_TRUE(capture.contains("logowanie: przekierowanie odebrane, parametry=[\"code\", \"state\", \"tenant_id\"]"));
  EXPECT_TRUE(capture.contains("logowanie: wymiana kodu zakończona tenant=" + employee.tenant_id));

  // A status call with the new access token shows that the attendance API accepts it.
  auto state = status();
  ASSERT_TRUE(state) << app_error_message(state.error());
  EXPECT_EQ(state->status, "clocked_out");

  // A restart finds the session in session.bin.
  log::Capture restart;
  // Uses the same protection as the sign-in, so it can read the file that the sign-in wrote.
  const Session restored = restore_session(session_file(), *protection);
  EXPECT_EQ(restored.refresh_token, s.refresh_token);
  EXPECT_EQ(restored.tenant_id, s.tenant_id);
}

// A favicon request gets a 404 and a POST to /callback gets a 400, yet neither ends the wait: the
// sign-in still succeeds and the browser's page is 200.
TEST_F(SignIn, TheListenerKeepsWaitingThroughStrayRequests) {
  std::vector<Fetched> stray;
  // The hook receives the listener's origin and sends its own requests before the fake browser
  // follows the real redirect.
  browser.before_redirect = [&](const std::string& origin) {
    stray.push_back(fetch(origin + "/favicon.ico", {}));
    stray.push_back(fetch(origin + "/callback?code=x", {}, "POST"));
  };
  auto login = sign_in();
  ASSERT_TRUE(login) << app_error_message(login.error());
  ASSERT_EQ(stray.size(), 2u);
  EXPECT_EQ(stray[0].status, 404);
  EXPECT_NE(stray[0].body.find("Nie znaleziono"), std::string::npos);
  EXPECT_EQ(stray[1].status, 400);
  EXPECT_EQ(browser.page().status, 200);
}

// Any local process or web page can send GETs to the listener; only the redirect that carries
// this sign-in's state ends it, whatever else the others carry.
TEST_F(SignIn, RedirectsWithoutThisSignInsStateAreRefusedAndTheSignInGoesOn) {
  const std::string tenant = dev::seeded_employees().front().tenant_id;
  std::vector<Fetched> stray;
  browser.before_redirect = [&](const std::string& origin) {
    // Each query lacks this sign-in's state: a foreign code with a wrong state, an error with no
    // state, and an error with an empty state.
    for (const std::string& query : {"code=theirs&state=not-the-state&tenant_id=" + tenant,
                                     std::string("error=access_denied"),
                                     std::string("error=access_denied&state=")}) {
      stray.push_back(fetch(origin + "/callback?" + query, {}));
    }
  };
  auto login = sign_in();
  ASSERT_TRUE(login) << app_error_message(login.error());
  EXPECT_EQ(login->tenant_id, tenant);
  ASSERT_EQ(stray.size(), 3u);
  for (const Fetched& page : stray) {
    EXPECT_EQ(page.status, 400);
    EXPECT_NE(page.body.find("<h1>Logowanie nie powiodło się</h1>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("nie pasuje do tego logowania"), std::string::npos);
  }
  EXPECT_EQ(browser.page().status, 200);
  EXPECT_NE(browser.page().body.find("<h1>Zalogowano do Kronvik</h1>"), std::string::npos);
  // Counting the refusal log line must give exactly three, one per stray query; the real redirect
  // is not counted.
  EXPECT_EQ(journal(dev::Endpoint::token).size(), 1u);  // only the real code was exchanged
  std::size_t refused = 0;
  for (const auto& message : capture.messages())
    if (message == "loopback: zignorowano przekierowanie z niezgodnym state") ++refused;
  EXPECT_EQ(refused, 3u);
}

// Another user of the machine who has read the authorize URL (a browser's command line is
// public) signs in at the server as themselves and sends the redirect, with this sign-in's state
// and their own code, to the listener. Their code would pass every check and sign the employee's
// program in to their account; the listener must not hear them, and the employee's own
// redirect that follows signs the employee in.
TEST_F(SignIn, ARedirectFromAnotherUserIsNotHeardAndTheEmployeesOwnIs) {
  // Playing another user needs root, so the test is skipped without it.
  if (!can_play_other_user()) GTEST_SKIP() << "skipped: playing another user needs root";
  const auto employees = dev::seeded_employees();
  const dev::EmployeeConfig& own = employees.front();
  // Index 3 is used because its tenant differs from the first employee's, which the next assertion
  // checks; the seed list must have at least four entries.
  const dev::EmployeeConfig& theirs = employees[3];
  ASSERT_NE(own.tenant_id, theirs.tenant_id);
  OtherUserVisit visit;
  browser.before_redirect = [&](const std::string& origin) {
    dev::AuthorizeOutcome as_them;
    as_them.employee = dev::EmployeeKey{theirs.tenant_id, theirs.id};
    // The server signs in as the other employee for this one authorize call only. It is reset
    // right after, so the real redirect that follows belongs to the employee.
    server->set_authorize_outcome(as_them);
    auto redirect = server->authorize(browser.opened_urls.back());
    server->set_authorize_outcome({});
    ASSERT_TRUE(redirect) << redirect.error();
    ASSERT_TRUE(redirect->starts_with(origin + "/callback?"));
    // The path and query after the origin, used as the target of the raw request line sent as the
    // other user.
    const std::string target = redirect->substr(origin.size());
    // The foreign redirect carries this sign-in's own state, so only the connecting process's user
    // can tell it apart.
    ASSERT_EQ(query_value(*redirect, "state"), query_value(browser.opened_urls.back(), "state"));
    const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    visit = visit_as_other_user(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  };
  auto login = sign_in();
  ASSERT_TRUE(visit.played) << "the other user's process did not run";
  ASSERT_TRUE(login) << app_error_message(login.error());
  EXPECT_EQ(login->tenant_id, own.tenant_id);
  EXPECT_EQ(login->token.employee_id, own.id);
  // An empty answer means the connection ended without a single byte of response.
  EXPECT_EQ(visit.answer, "") << "the other user was answered";
  EXPECT_TRUE(capture.contains("loopback: odrzucono połączenie innego użytkownika uid=" +
                               std::to_string(OTHER_UID)));
  EXPECT_EQ(browser.page().status, 200);
  EXPECT_EQ(journal(dev::Endpoint::token).size(), 1u);  // only the employee's code
}

// In every case the sign-in fails with an OAuth code and message, the session stays signed out,
// and the served page has the given title. The log lines of the first three cases are checked
// after the loop.
TEST_F(SignIn, RedirectChecksRunInOrderAndChangeNothing) {
  struct Case {
    std::string name;
    dev::AuthorizeOutcome outcome;
    // Or a request of our own to the listener in place of the server's redirect; {state} is
    // replaced by the sign-in's state.
    std::string own_query;
    std::string code;
    std::string message;
    std::string page_title;
  };
  const Case cases[] = {
      {"error with this sign-in's state", outcome("access_denied", {}, {}), "", "access_denied",
       "Odmówiono dostępu na ekranie zgody.", "Logowanie nie powiodło się"},
      {"empty tenant", outcome({}, {}, ""), "", "missing_tenant",
       "Serwer nie przekazał identyfikatora firmy. Wyloguj się z Kronvik w przeglądarce i spróbuj "
       "ponownie.",
       "Zalogowano do Kronvik"},
      {"empty code", outcome({}, {}, {}), "code=&state={state}&tenant_id=acme", "invalid_response",
       "Przeglądarka nie przekazała danych logowania. Spróbuj ponownie.", "Zalogowano do Kronvik"},
      {"last state wins, then the unknown code is refused", outcome({}, {}, {}),
       "state=wrong&state={state}&code=made-up&tenant_id=" + dev::seeded_employees().front().tenant_id, "invalid_grant",
       "Kod logowania wygasł albo został już użyty. Spróbuj ponownie.", "Zalogowano do Kronvik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->set_authorize_outcome(c.outcome);
    Fetched own;
    // Reset in every case, so a hook from an earlier case cannot fire in a case without an own
    // query.
    browser.before_redirect = nullptr;
    if (!c.own_query.empty()) {
      browser.before_redirect = [&](const std::string& origin) {
        std::string query = c.own_query;
        // Replaces the seven-character placeholder with the state from the newest authorize URL;
        // find must succeed, so every non-empty own_query contains {state}.
        query.replace(query.find("{state}"), 7, query_value(browser.opened_urls.back(), "state"));
        own = fetch(origin + "/callback?" + query, {});
      };
    }
    auto login = sign_in();
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().kind, ErrorKind::OAuth);
    EXPECT_EQ(login.error().code, c.code);
    EXPECT_EQ(login.error().message, c.message);
    // With an own query, the comma operator first joins the browser and then takes the page from
    // the test's own fetch; otherwise it takes the browser's page.
    const Fetched page = c.own_query.empty() ? browser.page() : (browser.join(), own);
    EXPECT_NE(page.body.find("<h1>" + c.page_title + "</h1>"), std::string::npos) << page.body;
    EXPECT_FALSE(session().signed_in());
  }
  EXPECT_TRUE(capture.contains("logowanie: serwer zwrócił error=access_denied opis="));
  EXPECT_TRUE(capture.contains("logowanie: brak tenant_id w przekierowaniu"));
  EXPECT_TRUE(capture.contains("logowanie: brak code w przekierowaniu"));
}

TEST_F(SignIn, AFixedPortInUseFailsAtOnceWithoutOpeningTheBrowser) {
  boost::asio::io_context io;
  // Binding port 0 on loopback holds an ephemeral port open for the test. The manager is rebuilt
  // with that port as its fixed redirect port, so the listener cannot bind.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
  OAuthConfig fixed = config;
  fixed.redirect_port = taken.local_endpoint().port();
  manager = std::make_shared<SessionManager>(fixed, client, runtime, *protection, session_file(),
                                             Session{});
  auto login = sign_in();
  ASSERT_FALSE(login);
  // Fails before a browser is opened, and no pending login URL is kept for reopening.
  EXPECT_EQ(login.error().kind, ErrorKind::Internal);
  EXPECT_NE(login.error().message.find("in use"), std::string::npos) << login.error().message;
  EXPECT_TRUE(browser.opened_urls.empty());
  EXPECT_FALSE(manager->pending_login_url->get());
}

TEST_F(SignIn, ABrowserThatCannotBeOpenedEndsTheSignIn) {
  // Opening the browser fails, and the sign-in ends with the fixed error text and no pending URL.
  browser.mode = FakeBrowser::Mode::Fail;
  auto login = sign_in();
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), AppError::internal(std::string(OPEN_BROWSER_FAILED_TEXT)));
  EXPECT_TRUE(capture.contains("logowanie: nie można otworzyć przeglądarki: brak przeglądarki"));
  EXPECT_FALSE(manager->pending_login_url->get());
}

TEST_F(SignIn, CancelAndTheTimeLimitEndTheWait) {
  // The browser never redirects, so only a cancel or the time limit can end the wait.
  browser.mode = FakeBrowser::Mode::Ignore;
  struct Case {
    std::string name;
    std::function<void(rt::OneShotSender<>&)> end;
    AppError expected;
    std::string line;
  };
  const Case cases[] = {
      {"cancel sent", [](rt::OneShotSender<>& s) { s.send(); }, AppError::cancelled(),
       "logowanie anulowane przez użytkownika"},
      {"sender dropped", [](rt::OneShotSender<>& s) { s.drop(); }, AppError::cancelled(),
       "logowanie anulowane przez użytkownika"},
      {"five minutes",
       [this](rt::OneShotSender<>&) {
         // Stops one second short of the limit and sleeps so the login can run. At least one timer
         // must still be pending, showing the limit has not fired early; the last second then
         // fires it.
         time.advance(LOGIN_TIME_LIMIT - 1s);
         std::this_thread::sleep_for(50ms);
         EXPECT_TRUE(time.pending() >= 1) << "ended before the limit";
         time.advance(1s);
       },
       AppError::login_timeout(), "logowanie: upłynął limit 5 min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the check below sees this case's URL and not the previous case's.
    manager->pending_login_url->clear();
    auto [sender, receiver] = rt::one_shot();
    // block_until_done blocks, so the login runs on its own thread. The receiver moves into it,
    // while the sender stays here for c.end.
    auto login = std::async(std::launch::async, [&, r = std::move(receiver)]() mutable {
      return runtime.block_until_done(oauth_login(*manager, hooks(), std::move(r)));
    });
    // A pending timer shows the login has reached its wait for the redirect.
    ASSERT_TRUE(time.wait_for_pending(1));  // waiting for the redirect now
    ASSERT_TRUE(manager->pending_login_url->get());
    const std::string redirect_uri = query_value(*manager->pending_login_url->get(), "redirect_uri");
    c.end(sender);
    auto result = login.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_TRUE(capture.contains(c.line));
    // The listener is closed: the browser's late redirect finds nobody.
    EXPECT_EQ(fetch(redirect_uri + "?code=x", {}).status, 0);
  }
}

// A success logs only its content type and size; a refusal logs its body with refresh_token
// masked. No token value may appear in any message.
TEST_F(SignIn, TokenAnswersReachTheLogWithoutTheirTokens) {
  const std::string prefix = "token grant_type=authorization_code odpowiedź serwera: ";
  // A layout with blanks around the colons and an escaped slash inside a value.
  const std::string spaced =
      R"({"access_token" : "at-spaced-1", "refresh_token" : "rt-spaced\/tail-2", "expires_in" : 3600})";
  const std::string refusal =
      R"({"error" : "invalid_grant", "error_description" : "Expired", "refresh_token" : "rt-refused-3"})";
  struct Case {
    std::string name;
    dev::Fault fault;
    bool signs_in;
    // The answer's line; without a body for a success (its size only, none when unknown).
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"201 with the server's own answer", dev::Fault::status_code(201).once(), true, std::nullopt},
      {"201 with blanks around the colons", dev::Fault::respond(201, spaced).once(), true,
       prefix + "content-type=application/json rozmiar=" + std::to_string(spaced.size())},
      {"400 refusal: logged with its body, masked", dev::Fault::respond(400, refusal).once(), false,
       prefix + "content-type=application/json rozmiar=" + std::to_string(refusal.size()) +
           R"( treść={"error" : "invalid_grant", "error_description" : "Expired", "refresh_token" : "***"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    server->set_fault(dev::Endpoint::token_authorization_code, c.fault);
    auto login = sign_in();
    EXPECT_EQ(login.has_value(), c.signs_in);
    std::vector<std::string> answer_lines;
    for (const auto& message : capture.messages()) {
      if (message.starts_with(prefix)) answer_lines.push_back(message);
      // tail-2 is the part after the escaped slash, so a token that is only partly masked is
      // caught as well.
      for (const char* secret : {"at-spaced-1", "tail-2", "rt-refused-3"})
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
    // Exactly one answer line per sign-in, whatever the status.
    ASSERT_EQ(answer_lines.size(), 1u);
    if (c.line) {
      EXPECT_EQ(answer_lines[0], *c.line);
    } else {
      // The server's own answer: only the prefix is fixed, and the line must show no body and no
      // field of it such as expires_in.
      EXPECT_TRUE(answer_lines[0].starts_with(prefix + "content-type=")) << answer_lines[0];
      EXPECT_EQ(answer_lines[0].find("treść"), std::string::npos) << answer_lines[0];
      EXPECT_EQ(answer_lines[0].find("expires_in"), std::string::npos) << answer_lines[0];
    }
  }
}

// A second sign-in whose answer has no refresh token. It must drop the first sign-in's refresh
// token and employee id and delete session.bin.
TEST_F(SignIn, AnAnswerWithoutRefreshTokenDeletesThePreviousSessionFile) {
  signed_in();
  ASSERT_TRUE(fs::exists(session_file()));
  server->set_fault(dev::Endpoint::token_authorization_code,
                    dev::Fault::respond(200, R"({"access_token":"at-without-refresh","expires_in":3600})")
                        .once());
  // The fault is set with once(), so only this second code exchange gets the answer without a
  // refresh token.
  signed_in();
  const Session s = session();
  EXPECT_EQ(s.access_token, "at-without-refresh");
  EXPECT_FALSE(s.refresh_token);  // the earlier employee's refresh token is gone too
  EXPECT_FALSE(s.employee_id);
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_TRUE(capture.contains("tokeny zapisane: wygasa_za=Some(3600)s refresh=bez zmian"));
}

}  // namespace
}  // namespace kronvik::testing
