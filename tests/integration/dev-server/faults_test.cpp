// Scripted faults, the control endpoint and the journal.
#include <curl/curl.h>

#include <functional>
#include <future>
#include <thread>

#include "https.hpp"

namespace kronvik::dev::test {
namespace {

using FaultTest = DevServerTest;

// Each case restarts the server, signs in, sets one fault on one endpoint, makes the call and
// passes the response and server to its check. Some faults replace the answer entirely; others
// only reshape the real handler's output.
TEST_F(FaultTest, EachFaultAltersTheAnswerAsScripted) {
  struct Case {
    std::string name;
    Endpoint endpoint;
    Fault fault;
    std::string call;
    std::function<void(const HttpResponse&, const DevServer&)> check;
  };
  const EmployeeKey zofia{"firma-demo", 101};
  // Reads stored state, telling faults that skip the real handler (state stays clocked_out) from
  // those that only rewrite its answer (state becomes clocked_in).
  auto clocked = [zofia](const DevServer& s) { return s.employee(zofia)->status; };
  const Case cases[] = {
      {"HTML error page", Endpoint::status,
       Fault::respond(502, "<html>Bad gateway</html>", "text/html"), "status",
       [](const HttpResponse& r, const DevServer&) {
         EXPECT_EQ(r.status, 502);
         EXPECT_EQ(r.header("Content-Type"), "text/html");
         EXPECT_EQ(r.body, "<html>Bad gateway</html>");
       }},
      {"canned refusal changes nothing", Endpoint::start,
       Fault::api_error(500, "CHECKIN_EXCEPTION", "Wyjątek podczas rejestracji."), "start",
       [&](const HttpResponse& r, const DevServer& s) {
         EXPECT_EQ(r.status, 500);
         EXPECT_EQ(r.json().at("code"), "CHECKIN_EXCEPTION");
         // The canned error replaces processing, so no check-in was recorded.
         EXPECT_EQ(clocked(s), ClockStatus::clocked_out);
       }},
      {"201 with the real answer", Endpoint::start, Fault::status_code(201), "start",
       [&](const HttpResponse& r, const DevServer& s) {
         EXPECT_EQ(r.status, 201);
         EXPECT_EQ(r.json().at("status"), "clocked_in");
         // status_code changes only the status line; the handler still ran and returned its usual
         // body.
         EXPECT_EQ(clocked(s), ClockStatus::clocked_in);
       }},
      {"204 without a body", Endpoint::start, Fault::status_code(204), "start",
       [&](const HttpResponse& r, const DevServer& s) {
         EXPECT_EQ(r.status, 204);
         EXPECT_TRUE(r.body.empty());
         // The body is dropped but the clock-in still took effect.
         EXPECT_EQ(clocked(s), ClockStatus::clocked_in);
       }},
      {"broken JSON", Endpoint::status, Fault::broken_json(), "status",
       [](const HttpResponse& r, const DevServer&) {
         EXPECT_EQ(r.status, 200);
         EXPECT_FALSE(r.body.empty());
         // With allow_exceptions false, parse returns a discarded value instead of throwing, so
         // the check can assert the body is not JSON.
         EXPECT_TRUE(Json::parse(r.body, nullptr, false).is_discarded());
       }},
      {"records as arrays", Endpoint::start, Fault::as_arrays(), "start",
       [](const HttpResponse& r, const DevServer&) {
         const Json body = r.json();
         ASSERT_TRUE(body.is_array());
         // The four elements follow the object's key order: status, checkin, auto_clockin_enabled,
         // clock_in_blocked. Checkin becomes a six-element array for its six keys.
         ASSERT_EQ(body.size(), 4u);
         EXPECT_EQ(body[0], "clocked_in");
         ASSERT_TRUE(body[1].is_array());
         EXPECT_EQ(body[1].size(), 6u);
         EXPECT_EQ(body[2], true);
         EXPECT_TRUE(body[3].is_null());
       }},
      {"numeric strings", Endpoint::start, Fault::with_numeric_strings(), "start",
       [](const HttpResponse& r, const DevServer&) {
         const Json body = r.json();
         // Numeric fields arrive quoted, so 0 becomes the string "0".
         EXPECT_EQ(body["checkin"]["seconds"], "0");
         EXPECT_EQ(body["checkin"]["pause_seconds"], "0");
       }},
      {"content type", Endpoint::status,
       [] {
         // Built by hand with only content_type set, so the body is still the real JSON under a
         // misleading header.
         Fault f;
         f.content_type = "text/plain";
         return f;
       }(),
       "status",
       [](const HttpResponse& r, const DevServer&) {
         EXPECT_EQ(r.header("Content-Type"), "text/plain");
         EXPECT_EQ(r.json().at("status"), "clocked_out");
       }},
      {"dropped mid-body", Endpoint::status, Fault::dropped_mid_body(), "status",
       [](const HttpResponse& r, const DevServer&) {
         EXPECT_EQ(r.curl_code, CURLE_PARTIAL_FILE);
         // The announced Content-Length exceeds what arrived; curl reports CURLE_PARTIAL_FILE when
         // a transfer ends short of the announced size.
         EXPECT_LT(r.body.size(), std::stoul(r.header("Content-Length").value_or("0")));
       }},
      {"delay", Endpoint::status, Fault::delayed(std::chrono::milliseconds(300)), "status",
       [](const HttpResponse& r, const DevServer&) {
         EXPECT_EQ(r.status, 200);
         // The reply is normal; only the elapsed time shows the delay.
         EXPECT_GE(r.elapsed, std::chrono::milliseconds(300));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    const Tokens t = sign_in(zofia);
    server->set_fault(c.endpoint, c.fault);
    c.check(call(c.call, t.access), *server);
  }
}

// once() applies a fault to the next matching request only; times=2 applies it to two; a fault
// with neither stays until clear_fault.
TEST_F(FaultTest, OneShotCountedAndPersistentFaults) {
  const Tokens t = sign_in();
  auto statuses = [&](int n) {
    std::vector<long> out;
    for (int i = 0; i < n; ++i) out.push_back(call("status", t.access).status);
    return out;
  };
  // Even a canned 401 carries the invalid_token challenge, as a real token refusal does.
  server->set_fault(Endpoint::status, Fault::unauthorized().once());
  const HttpResponse first = call("status", t.access);
  EXPECT_EQ(first.status, 401);
  EXPECT_NE(first.header("WWW-Authenticate")->find("invalid_token"), std::string::npos);
  EXPECT_EQ(statuses(2), (std::vector<long>{200, 200}));

  Fault twice = Fault::respond(503, "");
  twice.times = 2;
  server->set_fault(Endpoint::status, twice);
  // The third call goes through because the count is used up.
  EXPECT_EQ(statuses(3), (std::vector<long>{503, 503, 200}));

  server->set_fault(Endpoint::status, Fault::respond(503, ""));
  EXPECT_EQ(statuses(3), (std::vector<long>{503, 503, 503}));
  server->clear_fault(Endpoint::status);
  EXPECT_EQ(statuses(1), (std::vector<long>{200}));
}

// Faults are set per grant: token_refresh hits only refresh requests, and the one-shot token fault
// reshapes only the code exchange. Index 2 of the array body is passed to refresh as the refresh
// token.
TEST_F(FaultTest, TokenFaultsCanAimAtOneGrant) {
  server->set_fault(Endpoint::token_refresh,
                    Fault::oauth_error(503, "temporarily_unavailable", "Przerwa."));
  server->set_fault(Endpoint::token, Fault::as_arrays().once());
  const Pkce pkce = make_pkce();
  // authorize yields an optional redirect URL, whose query carries the authorization code.
  const std::string code = query_of(server->authorize(authorize_url(pkce)).value()).at("code");
  const HttpResponse exchange = token({{"grant_type", "authorization_code"},
                                       {"code", code},
                                       {"redirect_uri", REDIRECT},
                                       {"code_verifier", pkce.verifier},
                                       {"client_id", "windows-app"}});
  ASSERT_EQ(exchange.status, 200);
  const Json tokens = exchange.json();
  ASSERT_TRUE(tokens.is_array());
  ASSERT_EQ(tokens.size(), 6u);
  EXPECT_EQ(tokens[1], 3600);
  EXPECT_EQ(tokens[3], 101);
  EXPECT_EQ(tokens[4], "Zofia");

  const HttpResponse refused = refresh(tokens[2]);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json().at("error"), "temporarily_unavailable");
  server->clear_faults();
  // After clear_faults the same refresh token still works, so the canned 503 never reached real
  // token handling.
  EXPECT_EQ(refresh(tokens[2]).status, 200) << "the canned answer did not use the token up";
}

// The client gives up after 200 ms while the server still holds a 30 s delay; stop must finish
// well under that delay, bounded here at 15 s.
TEST_F(FaultTest, StopDoesNotWaitForADelayedAnswer) {
  const Tokens t = sign_in();
  server->set_fault(Endpoint::status, Fault::delayed(std::chrono::seconds(30)));
  RequestOptions impatient;
  impatient.headers = {"Authorization: Bearer " + t.access};
  impatient.timeout_ms = 200;
  const HttpResponse timed_out = send("/api/ext/clockin/status?tenant_id=firma-demo", impatient);
  EXPECT_EQ(timed_out.curl_code, CURLE_OPERATION_TIMEDOUT);
  const auto begin = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
}

// A held request is parked before processing until release_held, so state is checked before
// release to show nothing ran. The persistent hold on status is then ended by stop, which must not
// answer it with 200.
TEST_F(FaultTest, AHeldRequestIsProcessedOnlyWhenReleasedAndStopLetsItGo) {
  const Tokens t = sign_in();
  server->set_fault(Endpoint::start, Fault::held().once());
  auto held = std::async(std::launch::async, [&] { return call("start", t.access); });
  // Waits until one request is actually parked, or 10 s pass, so the state check does not race the
  // request's arrival.
  ASSERT_TRUE(server->wait_for_held(1, std::chrono::seconds(10)));
  // Not processed while held.
  EXPECT_EQ(server->employee({"firma-demo", 101})->status, ClockStatus::clocked_out);
  server->release_held();
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(server->employee({"firma-demo", 101})->status, ClockStatus::clocked_in);

  server->set_fault(Endpoint::status, Fault::held());
  auto at_stop = std::async(std::launch::async, [&] { return call("status", t.access); });
  ASSERT_TRUE(server->wait_for_held(1, std::chrono::seconds(10)));
  server->stop();
  EXPECT_NE(at_stop.get().status, 200);
}

TEST_F(FaultTest, ControlEndpointScriptsTheServer) {
  const Tokens t = sign_in();
  // Sends to /_dev/ routes; GET requests carry no body even if one is passed.
  auto control = [&](const std::string& method, const std::string& path,
                     const std::string& body = "") {
    RequestOptions o;
    o.method = method;
    o.headers = {"Content-Type: application/json"};
    if (method != "GET") o.body = body;
    return send("/_dev/" + path, o);
  };
  // A fault is addressed by endpoint name in the path; times 1 makes it one-shot, as the 503 then
  // 200 below shows.
  EXPECT_EQ(control("PUT", "faults/status", R"({"status":503,"body":"{}","times":1})").status, 200);
  EXPECT_EQ(call("status", t.access).status, 503);
  EXPECT_EQ(call("status", t.access).status, 200);
  EXPECT_EQ(control("PUT", "faults/break-start", R"({"unauthorized":true})").status, 200);
  // Removes every fault at once, so the following start proceeds normally.
  EXPECT_EQ(control("DELETE", "faults").status, 200);
  EXPECT_EQ(call("start", t.access).status, 200);

  // Sets employee config by tenant and id in the path; both fields land in config, as the next two
  // checks read.
  EXPECT_EQ(control("POST", "employees/firma-demo/101",
                    R"({"auto_clockin_enabled":false,"blocked":{"code":"X","message":"Y"}})")
                .status,
            200);
  EXPECT_FALSE(server->employee({"firma-demo", 101})->config.auto_clockin_enabled);
  EXPECT_EQ(server->employee({"firma-demo", 101})->config.blocked, (ClockInBlock{"X", "Y"}));
  const Json employees = control("GET", "employees").json();
  EXPECT_EQ(employees.size(), server->employees().size());

  // Makes authorization auto-approve as the named employee, so the redirect's tenant_id follows
  // that choice rather than the default sign-in.
  EXPECT_EQ(
      control(
          "PUT", "authorize",
          R"({"auto_approve":true,"employee":{"tenant_id":"piekarnia-zielona","employee_id":201}})")
          .status,
      200);
  const HttpResponse approved = request(server->ca_file(), authorize_url(make_pkce()));
  EXPECT_EQ(query_of(approved.header("Location").value_or("")).at("tenant_id"),
            "piekarnia-zielona");

  // Times are Unix seconds; freezing at 1900000000 and advancing 3600 gives 1900003600.
  EXPECT_EQ(control("POST", "time/freeze", R"({"at":1900000000})").status, 200);
  EXPECT_EQ(server->now(), Clock::time_point(std::chrono::seconds(1900000000)));
  EXPECT_EQ(control("POST", "time/advance", R"({"seconds":3600})").status, 200);
  EXPECT_EQ(server->now(), Clock::time_point(std::chrono::seconds(1900003600)));
  // After the clock moves, the access token from sign_in is refused.
  EXPECT_EQ(call("status", t.access).status, 401);

  const Json journal = control("GET", "journal").json();
  ASSERT_FALSE(journal.empty());
  for (const auto& entry : journal)
    EXPECT_FALSE(entry.at("path").get<std::string>().starts_with("/_dev/"));
  EXPECT_EQ(control("GET", "secrets").json().size(), server->issued_secrets().size());
  EXPECT_EQ(control("DELETE", "journal").status, 200);
  EXPECT_TRUE(server->journal().empty());

  // An unknown endpoint name gives 404, a malformed body 400, and an unknown control path 404.
  EXPECT_EQ(control("PUT", "faults/nowhere", "{}").status, 404);
  EXPECT_EQ(control("PUT", "faults/status", "{not json").status, 400);
  EXPECT_EQ(control("GET", "nothing").status, 404);
}

// Four requests are journaled: authorize, code exchange, break-start and refresh. Issued secrets
// are masked as *** plus kind and ordinal; the verifier, which the server never issued, shows only
// as ***.
TEST_F(FaultTest, JournalRecordsWhatWasSentWithSecretsMasked) {
  server->set_auto_approve(true);
  const Pkce pkce = make_pkce();
  const HttpResponse browser = request(server->ca_file(), authorize_url(pkce, "state-77"));
  const std::string code = query_of(*browser.header("Location")).at("code");
  const Json tokens = token({{"grant_type", "authorization_code"},
                             {"code", code},
                             {"redirect_uri", REDIRECT},
                             {"code_verifier", pkce.verifier},
                             {"client_id", "windows-app"}})
                          .json();
  const std::string access = tokens.at("access_token");
  send("/api/ext/clockin/break-start?tenant_id=firma-demo",
       {.method = "POST",
        .headers = {"Authorization: Bearer " + access, "X-Request-ID: 0badc0de",
                    "Content-Type: application/x-www-form-urlencoded"},
        .body = ""});
  refresh(tokens.at("refresh_token"));

  const auto journal = server->journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].endpoint, Endpoint::authorize);
  EXPECT_EQ(journal[0].query_value("state"), "state-77");
  EXPECT_EQ(journal[0].query_value("code_challenge"), pkce.challenge);
  // "#1" marks the first authorization code issued.
  EXPECT_EQ(journal[1].form_value("code"), "***:authorization_code#1");
  EXPECT_EQ(journal[1].form_value("code_verifier"), "***");
  EXPECT_EQ(journal[1].query_value("tenant_id"), "firma-demo");
  EXPECT_EQ(journal[2].header("Authorization"), "Bearer ***:access_token#1");
  EXPECT_EQ(journal[2].header("X-Request-ID"), "0badc0de");
  EXPECT_EQ(journal[2].content_length, 0u);
  // break-start with no open check-in is refused, but the entry still records status 409 and the
  // zero Content-Length.
  EXPECT_EQ(journal[2].status, 409);
  EXPECT_EQ(journal[3].form_value("refresh_token"), "***:refresh_token#1");
  EXPECT_EQ(journal[3].form_value("grant_type"), "refresh_token");

  std::vector<std::string> kinds;
  for (const auto& secret : server->issued_secrets()) kinds.push_back(secret.kind);
  // The refresh grant issued only a new access token, not a new refresh token, so the list ends
  // with a second access_token.
  EXPECT_EQ(kinds, (std::vector<std::string>{"authorization_code", "access_token", "refresh_token",
                                             "access_token"}));
  const std::string dumped = send("/_dev/journal").body;
  for (const auto& secret : server->issued_secrets()) {
    // The journal dump over HTTP must not contain any issued secret's raw value; the label names
    // which one leaked.
    EXPECT_EQ(dumped.find(secret.value), std::string::npos) << secret.label;
  }
  EXPECT_EQ(dumped.find(pkce.verifier), std::string::npos);
}

}  // namespace
}  // namespace kronvik::dev::test
