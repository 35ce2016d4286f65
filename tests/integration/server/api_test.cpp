// The attendance call against the dev server: token refresh, the retry after 401, session
// expiry, error answers, transport failures and what goes over the wire.
#include <boost/asio/awaitable.hpp>

#include "harness.hpp"
#include "server/store.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;

// Every test starts signed in, with session.bin on disk and an empty journal, so journal counts
// see only the test's own requests.
class Attendance : public ServerClientTest {
 protected:
  void SetUp() override {
    signed_in();
    ASSERT_TRUE(fs::exists(session_file()));
    server->clear_journal();
  }
  // The cached token has run out: the next call refreshes.
  void expire_token() {
    // Setting the expiry to the manager's current virtual time makes the cached token count as
    // expired, so the next call refreshes first.
    edit_session([now = manager->now()](Session& s) { s.expires_at = now; });
  }
};

TEST_F(Attendance, TheCachedTokenServesUntilSixtySecondsBeforeItsExpiry) {
  // The server gave 3600 s; at 61 s left the token is still used.
  time.advance(3600s - 61s);
  // At 61 s left the token is still inside its lifetime less the 60 s margin.
  ASSERT_TRUE(status());
  EXPECT_EQ(refreshes(), 0u);
  // One more second leaves exactly 60 s, which reaches the margin and forces a refresh.
  time.advance(1s);
  ASSERT_TRUE(status());
  EXPECT_EQ(refreshes(), 1u);
  // The refreshed token has a full lifetime again, so it is reused without another refresh.
  ASSERT_TRUE(status());
  EXPECT_EQ(refreshes(), 1u);

  // A token without expiry is never refreshed on its own.
  edit_session([](Session& s) { s.expires_at.reset(); });
  // With no expires_at there is nothing to compare, so even a day later no refresh happens.
  time.advance(24h);
  ASSERT_TRUE(status());
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(Attendance, A401LeadsToOneRefreshAndOneRetryWithANewRequestId) {
  // once() makes only the first status request fail; the retry after the refresh is answered
  // normally.
  server->set_fault(dev::Endpoint::status, dev::Fault::unauthorized().once());
  auto state = status();
  ASSERT_TRUE(state) << app_error_message(state.error());
  EXPECT_EQ(refreshes(), 1u);
  const auto calls = journal(dev::Endpoint::status);
  // Exactly the original request and one retry, with no further attempts.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status, 401);
  EXPECT_EQ(calls[1].status, 200);
  // The retry is a new request with its own id, and it carries the refreshed bearer token.
  EXPECT_NE(calls[0].header("X-Request-ID"), calls[1].header("X-Request-ID"));
  EXPECT_NE(calls[0].header("Authorization"), calls[1].header("Authorization"));
  EXPECT_TRUE(capture.contains("401 mimo ważnego tokenu – wymuszam odświeżenie i ponawiam"));
  bool retried = false;
  // Finds the log line of the retried request, which ends with the retry marker.
  for (const auto& m : capture.messages())
    if (m.starts_with("GET /api/ext/clockin/status -> 200 (") && m.ends_with(" (ponowienie)")) retried = true;
  EXPECT_TRUE(retried);
  EXPECT_TRUE(session().signed_in());
}

TEST_F(Attendance, A401AfterTheRefreshEndsTheSession) {
  auto twice = dev::Fault::unauthorized();
  // Both the original request and the retry get 401, so the refresh cannot help and the session
  // must end.
  twice.times = 2;
  server->set_fault(dev::Endpoint::status, twice);
  auto state = status();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), AppError::session_expired());
  EXPECT_EQ(refreshes(), 1u);
  // The session is cleared both in memory and on disk.
  EXPECT_FALSE(session().signed_in());
  EXPECT_FALSE(session().tenant_id);
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_TRUE(capture.contains("401 po odświeżeniu tokenu – sesja unieważniona, wylogowanie"));
  EXPECT_TRUE(capture.contains("sesja wyczyszczona (unieważniona przez serwer)"));
}

TEST_F(Attendance, A401WithoutARefreshTokenExpiresWithoutClearing) {
  // Without a refresh token a 401 cannot be recovered; the call fails, but the stored session is
  // left as it was.
  edit_session([](Session& s) { s.refresh_token.reset(); });
  server->set_fault(dev::Endpoint::status, dev::Fault::unauthorized().once());
  auto state = status();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), AppError::session_expired());
  EXPECT_TRUE(session().access_token);
  EXPECT_TRUE(session().tenant_id);
  EXPECT_TRUE(fs::exists(session_file()));
}

TEST_F(Attendance, ARefusedRefreshEndsTheSessionAFailedOneKeepsIt) {
  struct Case {
    std::string name;
    dev::Fault fault;
    AppError expected;
    bool cleared;
    std::string line;
  };
  auto slow = dev::Fault::delayed(SLOWER_THAN_CLIENT_LIMIT);
  // A refusal (400 invalid_grant, or 401 with any body) clears the session; a server error or a
  // time-out keeps it for a later try.
  const Case cases[] = {
      {"400 invalid_grant", dev::Fault::oauth_error(400, "invalid_grant", "Expired"),
       AppError::session_expired(), true,
       "odświeżenie tokenu odrzucone (HTTP 400 invalid_grant) – wylogowanie, sesja usunięta"},
      {"401 any body", dev::Fault::respond(401, "nope", "text/plain"), AppError::session_expired(),
       true, "odświeżenie tokenu odrzucone (HTTP 401 http_401) – wylogowanie, sesja usunięta"},
      {"503 html", dev::Fault::respond(503, "<html>busy</html>", "text/html"),
       oauth_error("http_503", std::string(UNEXPECTED_ANSWER_TEXT), 503), false,
       "odświeżenie tokenu nie powiodło się: Logowanie nie powiodło się. Serwer Kronvik zwrócił "
       "nieoczekiwaną odpowiedź. Spróbuj ponownie za chwilę. – sesja zachowana do kolejnej próby"},
      {"time-out", slow, AppError::timeout(), false,
       "odświeżenie tokenu nie powiodło się: Serwer Kronvik nie odpowiada. Spróbuj ponownie. – "
       "sesja zachowana do kolejnej próby"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have cleared the session, so sign in again before the next one.
    if (!session().signed_in()) signed_in();
    const Session before = session();
    expire_token();
    server->set_fault(dev::Endpoint::token_refresh, c.fault);
    auto state = status();
    // Faults are cleared before the checks, so the follow-up status call in the kept branch
    // reaches a healthy server.
    server->clear_faults();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), c.expected);
    EXPECT_TRUE(capture.contains(c.line));
    EXPECT_EQ(fs::exists(session_file()), !c.cleared);
    const Session after = session();
    if (c.cleared) {
      EXPECT_FALSE(after.tenant_id || after.refresh_token || after.access_token);
    } else {
      EXPECT_EQ(after.refresh_token, before.refresh_token);
      EXPECT_EQ(after.access_token, before.access_token);
      // The next call tries again and succeeds.
      ASSERT_TRUE(status());
    }
  }
  // Logged when the invalid_grant case is parsed into its OAuth error and description.
  EXPECT_TRUE(capture.contains("OAuth error=invalid_grant opis=Some(\"Expired\")"));
}

TEST_F(Attendance, FiftyConcurrentCallsWithAnExpiredTokenMakeOneRefresh) {
  expire_token();
  constexpr int CALLS = 50;
  std::atomic<int> ok{0};
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < CALLS; ++i) {
    // The coroutine takes everything as parameters rather than lambda captures: parameters live in
    // the coroutine frame, while captures would dangle once the temporary lambda is destroyed
    // after spawn.
    runtime.spawn([](ServerClientTest* t, std::atomic<int>& ok, std::atomic<int>& done,
                     std::promise<void>& all) -> boost::asio::awaitable<void> {
      auto state = co_await api_request(ApiRequest(t->config, *t->client, *t->manager,
                                                   http::Method::Get, "api/ext/clockin/status"));
      if (state) ++ok;
      // The atomic increment lets exactly one call see 50, and only that call fulfils the promise.
      if (++done == CALLS) all.set_value();
    }(this, ok, done, all));
  }
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ok, CALLS);
  // Fifty calls share a single refresh, and each sends exactly one status request, with no
  // retries.
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(journal(dev::Endpoint::status).size(), static_cast<std::size_t>(CALLS));
}

TEST_F(Attendance, ErrorAnswersBecomeApiErrorsAndLeaveTheSession) {
  struct Case {
    std::string name;
    dev::Fault fault;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"known code", dev::Fault::api_error(403, "ACCESS_DENIED", "x"), "ACCESS_DENIED",
       "Nie masz uprawnień do rejestracji czasu pracy."},
      {"html 500", dev::Fault::respond(500, "<html>oops</html>", "text/html"), "HTTP_500",
       "Serwer Kronvik ma chwilowe problemy (błąd 500). Spróbuj ponownie za chwilę."},
      {"empty 200", dev::Fault::respond(200, "", "application/json"), "INVALID_RESPONSE",
       std::string(UNEXPECTED_ANSWER_TEXT)},
      {"204", dev::Fault::respond(204, "", ""), "INVALID_RESPONSE", std::string(UNEXPECTED_ANSWER_TEXT)},
      {"no status", dev::Fault::respond(200, R"({"checkin":null})"), "INVALID_RESPONSE",
       std::string(UNEXPECTED_ANSWER_TEXT)},
      {"cut json", dev::Fault::broken_json(), "INVALID_RESPONSE", std::string(UNEXPECTED_ANSWER_TEXT)},
  };
  // Kept so the check after the loop can show that none of the error answers touched the token.
  const Session before = session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->set_fault(dev::Endpoint::status, c.fault);
    auto state = status();
    ASSERT_FALSE(state);
    // Each fault surfaces as an api error with the server's code, or a fallback code and a user
    // message.
    EXPECT_EQ(state.error(), api_error(c.code, c.message));
  }
  server->clear_faults();
  EXPECT_EQ(session().access_token, before.access_token);
  EXPECT_TRUE(fs::exists(session_file()));
  EXPECT_TRUE(capture.contains("GET /api/ext/clockin/status błąd error_code=ACCESS_DENIED komunikat=Nie masz uprawnień do rejestracji czasu pracy."));
  // The size is 17 bytes, the length of "<html>oops</html>", and the body is logged whole.
  EXPECT_TRUE(capture.contains("GET /api/ext/clockin/status odpowiedź serwera: content-type=text/html rozmiar=17 treść=<html>oops</html>"));
  EXPECT_TRUE(capture.contains("GET /api/ext/clockin/status: nieprawidłowa odpowiedź (missing field `status`"));
  // Error answers other than 401 never trigger a refresh.
  EXPECT_EQ(refreshes(), 0u);

  // The server's other record forms read as well.
  for (auto fault : {dev::Fault::as_arrays(), dev::Fault::with_numeric_strings()}) {
    // once() alters only the start answer; stop is answered normally and clocks out, so the next
    // form can start again.
    server->set_fault(dev::Endpoint::start, fault.once());
    std::vector<form::Pair> manual{{"trigger", "manual"}};
    auto started = call(http::Method::Post, "api/ext/clockin/start", manual);
    ASSERT_TRUE(started) << app_error_message(started.error());
    EXPECT_EQ(started->status, "clocked_in");
    ASSERT_TRUE(started->checkin);
    ASSERT_TRUE(call(http::Method::Post, "api/ext/clockin/stop", std::vector<form::Pair>{}));
  }
}

// A refusal with a huge code and message: each shows its first 2,000 characters in the log,
// and how many were left out (characters, not bytes); the page still gets both whole.
TEST_F(Attendance, AHugeRefusalIsCappedInTheLogOnly) {
  // 2001 characters: the log shows 2000 and reports 1 left out.
  const std::string code(2001, 'C');
  std::string message;
  // Each "ż" is 2 bytes in UTF-8, so 1,500,000 of them make 3 MB.
  for (int i = 0; i < 1'500'000; ++i) message += "\u017C";  // 3 MB
  server->set_fault(dev::Endpoint::status, dev::Fault::api_error(409, code, message));
  auto state = status();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), api_error(code, message));

  std::string shown;
  for (int i = 0; i < 2000; ++i) shown += "\u017C";
  // 1,500,000 − 2,000 = 1,498,000 characters left out; counted in bytes it would be 2,996,000.
  const std::string line = "GET /api/ext/clockin/status błąd error_code=" + code.substr(0, 2000) +
                           " (ucięto 1 znaków) komunikat=" + shown + " (ucięto 1498000 znaków)";
  EXPECT_TRUE(capture.contains(line));
  // No log line, including the capped one, reaches 10,000 bytes.
  for (const auto& logged : capture.messages()) EXPECT_LT(logged.size(), 10'000u);
}

TEST_F(Attendance, RequestsCarryTheHeadersAndBodiesOfTheirKind) {
  ASSERT_TRUE(status());
  std::vector<form::Pair> manual{{"trigger", "manual"}};
  ASSERT_TRUE(call(http::Method::Post, "api/ext/clockin/start", manual));
  ASSERT_TRUE(call(http::Method::Post, "api/ext/clockin/break-start", std::vector<form::Pair>{}));

  const auto get = journal(dev::Endpoint::status).at(0);
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.query_value("tenant_id"), session().tenant_id);
  // A GET sends no body, so it has neither Content-Length nor Content-Type.
  EXPECT_FALSE(get.content_length);
  EXPECT_FALSE(get.header("Content-Type"));
  EXPECT_EQ(get.header("Accept"), "application/json");
  EXPECT_TRUE(get.header("Authorization")->starts_with("Bearer ***:access_token#"));
  EXPECT_EQ(get.header("User-Agent"), "Kronvik-Windows/1.0.0");
  EXPECT_FALSE(get.header("Expect"));
  const std::string id = *get.header("X-Request-ID");
  // The request id is eight lowercase hexadecimal characters.
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto start = journal(dev::Endpoint::start).at(0);
  EXPECT_EQ(start.form_value("trigger"), "manual");
  EXPECT_EQ(start.header("Content-Type"), "application/x-www-form-urlencoded");

  const auto pause = journal(dev::Endpoint::break_start).at(0);
  // break-start sends an empty form body with an explicit Content-Length of 0, still typed as a
  // form.
  EXPECT_EQ(pause.content_length, 0u);
  EXPECT_EQ(pause.body_size, 0u);
  EXPECT_EQ(pause.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(session().refresh_token.has_value(), true);
}

TEST_F(Attendance, TransportFailuresAreTimeoutOrNetworkWithoutARetry) {
  // Delayed past the client's limit once, so only this call times out.
  server->set_fault(dev::Endpoint::status, dev::Fault::delayed(SLOWER_THAN_CLIENT_LIMIT).once());
  auto slow = status();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), AppError::timeout());
  bool timeout_line = false;
  for (const auto& m : capture.messages())
    if (m.starts_with("GET /api/ext/clockin/status nie powiodło się po ") && m.find(": kind=timeout ") != std::string::npos)
      timeout_line = true;
  EXPECT_TRUE(timeout_line);

  server->set_fault(dev::Endpoint::status, dev::Fault::dropped_mid_body().once());
  auto dropped = status();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), AppError::network());

  // With the server stopped the connection is refused, which also maps to a network error.
  server->stop();
  capture.clear();
  auto gone = status();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), AppError::network());
  // A single log line shows that the failed connect was not retried.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find(": kind=connect "), std::string::npos) << capture.messages()[0];
  // Transport failures leave the session signed in.
  EXPECT_TRUE(session().signed_in());
}

TEST_F(Attendance, ASignInCompletedBeforeTheResetAfterA401IsNotWiped) {
  // Both answers to the call come late, so that a sign-in can finish in between.
  auto late401 = dev::Fault::unauthorized();
  late401.times = 2;
  // The 600 ms delay on each 401 leaves room for a sign-in to finish between the refresh and the
  // second answer.
  late401.delay = 600ms;
  server->set_fault(dev::Endpoint::status, late401);
  auto call_result = std::async(std::launch::async, [this] { return status(); });
  // Once the call's refresh is done it is waiting for its second 401.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 400 && refreshes() == 0; ++i) std::this_thread::sleep_for(5ms);
    return refreshes() == 1;
  }());
  // Under the session lock, a new session for another tenant is installed while the call still
  // waits for its second 401.
  runtime.block_until_done([](SessionManager& m) -> boost::asio::awaitable<void> {
    auto locked = co_await m.session.lock();
    const TokenResponse token{"at-new", 3600, "rt-new", 7, "Ewa", std::nullopt};
    co_await begin_session(m, *locked, "other-tenant", token);
  }(*manager));
  auto result = call_result.get();
  ASSERT_FALSE(result);
  // The call still fails as expired, but the reset after its 401 must not wipe the newer session,
  // in memory or in session.bin.
  EXPECT_EQ(result.error(), AppError::session_expired());
  const Session s = session();
  EXPECT_EQ(s.tenant_id, "other-tenant");
  EXPECT_EQ(s.refresh_token, "rt-new");
  EXPECT_TRUE(fs::exists(session_file()));
  EXPECT_EQ(restore_session(session_file(), *protection).refresh_token, "rt-new");
}

}  // namespace
}  // namespace kronvik::testing
