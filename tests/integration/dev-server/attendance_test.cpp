// The attendance API: the state machine, its refusals, the bearer and tenant checks, concurrency.
#include <curl/curl.h>

#include <latch>
#include <regex>
#include <thread>

#include "https.hpp"

namespace kronvik::dev::test {
namespace {

using AttendanceTest = DevServerTest;

// regex_match must cover the whole string, so only a full timestamp with seconds and a numeric
// offset passes; a trailing "Z" or fractional seconds would fail it.
const std::regex ISO_8601(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");

// Tells the order in which keys appear in the raw body, which comparing parsed Json cannot show.
// Each key's position is the first occurrence of "key": in the text, so a same-named key nested
// earlier would win. Keys that are absent come back prefixed with "-". Example: body {"b":1,"a":2}
// with keys {a,b} gives {b,a}; with keys {a,c} it gives {a,-c}.
std::vector<std::string> keys_in_order(const std::string& body, std::vector<std::string> keys) {
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const auto& key : keys) found.emplace_back(body.find("\"" + key + "\":"), key);
  // Pairs sort by position first, and npos is the largest size_t, so missing keys land after every
  // key that was found.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (const auto& [pos, key] : found) out.push_back(pos == std::string::npos ? "-" + key : key);
  return out;
}

// Time is frozen so durations are exact: 600 s worked, 300 s on break, then 100 s more gives
// seconds 600 + 100 = 700 and pause_seconds 300.
TEST_F(AttendanceTest, AWorkingDayWalksEveryTransition) {
  server->freeze_time();
  const Tokens t = sign_in();
  // The initial body is compared as an exact string, so key order, spacing and how null is written
  // are all part of the contract.
  const HttpResponse before = call("status", t.access);
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(
      before.body,
      R"({"status":"clocked_out","checkin":null,"auto_clockin_enabled":true,"clock_in_blocked":null})");

  const Json in = call("start", t.access).json();
  EXPECT_EQ(in.at("status"), "clocked_in");
  const Json& c = in.at("checkin");
  EXPECT_TRUE(std::regex_match(c.at("start_date").get<std::string>(), ISO_8601));
  EXPECT_TRUE(c.at("end_date").is_null());
  EXPECT_EQ(c.at("seconds"), 0);
  EXPECT_EQ(c.at("pause_seconds"), 0);
  EXPECT_TRUE(c.at("pause_started_at").is_null());
  EXPECT_TRUE(in.at("clock_in_blocked").is_null());

  // The working stretch before the break; this 600 is what the status check during the break must
  // still show.
  server->advance_time(std::chrono::seconds(600));
  const Json on_break = call("break-start", t.access).json();
  EXPECT_EQ(on_break.at("status"), "on_break");
  EXPECT_TRUE(
      std::regex_match(on_break["checkin"]["pause_started_at"].get<std::string>(), ISO_8601));
  server->advance_time(std::chrono::seconds(300));
  // Without the pause, this would read 900 after the extra 300 s.
  EXPECT_EQ(call("status", t.access).json()["checkin"]["seconds"], 600)
      << "a break stops the count";

  const Json resumed = call("break-stop", t.access).json();
  EXPECT_EQ(resumed.at("status"), "clocked_in");
  EXPECT_EQ(resumed["checkin"]["pause_seconds"], 300);
  EXPECT_TRUE(resumed["checkin"]["pause_started_at"].is_null());

  server->advance_time(std::chrono::seconds(100));
  // The tenant is passed explicitly and the form body is empty, so stop needs no trigger field.
  const HttpResponse out = call("stop", t.access, "firma-demo", "");
  const Json done = out.json();
  EXPECT_EQ(done.at("status"), "clocked_out");
  // Stopping closes the same check-in that start opened rather than creating a new record.
  EXPECT_EQ(done["checkin"]["id"], c.at("id"));
  EXPECT_TRUE(std::regex_match(done["checkin"]["end_date"].get<std::string>(), ISO_8601));
  EXPECT_EQ(done["checkin"]["seconds"], 700);
  EXPECT_EQ(done["checkin"]["pause_seconds"], 300);

  // The client is also tested on field order: the top-level keys here, and the nested checkin
  // object's keys below.
  EXPECT_EQ(
      keys_in_order(out.body, {"status", "checkin", "auto_clockin_enabled", "clock_in_blocked"}),
      (std::vector<std::string>{"status", "checkin", "auto_clockin_enabled", "clock_in_blocked"}));
  EXPECT_EQ(keys_in_order(out.body, {"id", "start_date", "end_date", "seconds", "pause_seconds",
                                     "pause_started_at"}),
            (std::vector<std::string>{"id", "start_date", "end_date", "seconds", "pause_seconds",
                                      "pause_started_at"}));
  // The server-side record agrees with the answer, so the reply was not formatted apart from the
  // stored state.
  EXPECT_EQ(server->employee({"firma-demo", 101})->status, ClockStatus::clocked_out);

  // A second check-in the same day is allowed for this employee and gets a new id.
  const Json again = call("start", t.access, "firma-demo", "trigger=auto_start").json();
  EXPECT_EQ(again.at("status"), "clocked_in");
  // A new check-in id shows a fresh record, not the old one reopened.
  EXPECT_NE(again["checkin"]["id"], c.at("id"));
}

// Table-driven refusals: each case sets a scene with calls that must succeed, snapshots the
// employee's status_json, makes the refused call, then checks the code, a non-empty message and an
// unchanged snapshot.
TEST_F(AttendanceTest, RefusalsCarryCodeAndPolishMessageAndChangeNothing) {
  struct Case {
    std::string name;
    EmployeeKey employee;
    std::vector<std::string> before;  // calls that set the scene
    std::string call;
    std::string form;
    long status;
    std::string code;
  };
  const EmployeeKey zofia{"firma-demo", 101};
  const Case cases[] = {
      {"start while working",
       zofia,
       {"start"},
       "start",
       "trigger=manual",
       409,
       "ALREADY_CLOCKED_IN"},
      {"auto start while on a break",
       zofia,
       {"start", "break-start"},
       "start",
       "trigger=auto_start",
       409,
       "ALREADY_CLOCKED_IN"},
      {"stop while off", zofia, {}, "stop", "", 409, "NOT_CLOCKED_IN"},
      {"break while off", zofia, {}, "break-start", "", 409, "NOT_CLOCKED_IN"},
      {"resume while working", zofia, {"start"}, "break-stop", "", 409, "NOT_ON_BREAK"},
      {"second break", zofia, {"start", "break-start"}, "break-start", "", 409, "ALREADY_ON_BREAK"},
      {"unknown trigger", zofia, {}, "start", "trigger=later", 400, "INVALID_TRIGGER"},
      {"no trigger", zofia, {}, "start", "x=1", 400, "INVALID_TRIGGER"},
      {"malformed form", zofia, {}, "start", "trigger=%zz", 400, "INVALID_REQUEST"},
      {"auto start disabled",
       {"firma-demo", 102},
       {},
       "start",
       "trigger=auto_start",
       403,
       "AUTO_CLOCKIN_DISABLED"},
      {"no access", {"piekarnia-zielona", 202}, {}, "status", "", 403, "ACCESS_DENIED"},
      {"blocked by employer",
       {"piekarnia-zielona", 203},
       {},
       "start",
       "trigger=manual",
       409,
       "OUTSIDE_SCHEDULE"},
  };
  // Later "while off" cases come after cases that left zofia clocked in, so each case relies on
  // start({}) beginning from fresh server state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    server->freeze_time();
    // Each case signs in as its own employee, so tokens from a restarted server are never reused.
    const Tokens t = sign_in(c.employee);
    for (const auto& step : c.before)
      ASSERT_EQ(call(step, t.access, c.employee.tenant_id).status, 200);
    // Captured after the scene is set, so the comparison below isolates the effect of the refused
    // call alone.
    const std::string state = server->employee(c.employee)->status_json;
    const HttpResponse answer = call(c.call, t.access, c.employee.tenant_id, c.form);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    const Json body = answer.json();
    EXPECT_EQ(body.at("code"), c.code);
    EXPECT_FALSE(body.at("message").get<std::string>().empty());
    // A refusal must leave stored state byte-for-byte as it was.
    EXPECT_EQ(server->employee(c.employee)->status_json, state);
  }
}

// Employee 102 has auto clock-in off, which shows in status but does not stop a start with the
// default form. Employee 203's employer block shows as clock_in_blocked until update_employee
// clears it. Disabling the module refuses even the status call.
TEST_F(AttendanceTest, SettingsShowInTheStatusAndRuleTheStart) {
  const Tokens lukasz = sign_in({"firma-demo", 102});
  EXPECT_EQ(call("status", lukasz.access).json().at("auto_clockin_enabled"), false);
  EXPECT_EQ(call("start", lukasz.access).status, 200) << "manual clock-in is unaffected";

  const Tokens jedrzej = sign_in({"piekarnia-zielona", 203});
  const Json blocked = call("status", jedrzej.access, "piekarnia-zielona").json();
  EXPECT_EQ(blocked["clock_in_blocked"]["code"], "OUTSIDE_SCHEDULE");
  server->update_employee({"piekarnia-zielona", 203}, [](EmployeeConfig& e) { e.blocked.reset(); });
  EXPECT_TRUE(
      call("status", jedrzej.access, "piekarnia-zielona").json()["clock_in_blocked"].is_null());
  EXPECT_EQ(call("start", jedrzej.access, "piekarnia-zielona").status, 200);

  server->set_module_enabled("piekarnia-zielona", false);
  EXPECT_EQ(call("status", jedrzej.access, "piekarnia-zielona").json().at("code"),
            "MODULE_DISABLED");
}

// Employee 103 may check in only once a day. The block appears only while clocked out, refuses
// both manual and auto_start with 409, and lifts after a 24-hour jump.
TEST_F(AttendanceTest, OneCheckInADayBlocksUntilTomorrow) {
  server->freeze_time();
  const Tokens t = sign_in({"firma-demo", 103});
  ASSERT_EQ(call("start", t.access).status, 200);
  const Json working = call("status", t.access).json();
  // While clocked in there is nothing to block, so the field stays null even though the day's
  // single check-in is in use.
  EXPECT_TRUE(working.at("clock_in_blocked").is_null()) << "a block shows only while clocked out";
  ASSERT_EQ(call("stop", t.access).status, 200);

  const Json after = call("status", t.access).json();
  EXPECT_EQ(after["clock_in_blocked"]["code"], "MULTIPLE_CLOCK_IN_DISABLED");
  EXPECT_FALSE(after["clock_in_blocked"]["message"].get<std::string>().empty());
  for (const char* trigger : {"trigger=manual", "trigger=auto_start"}) {
    const HttpResponse refused = call("start", t.access, "firma-demo", trigger);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json().at("code"), "MULTIPLE_CLOCK_IN_DISABLED");
  }
  server->advance_time(std::chrono::hours(24));
  // A fresh sign-in follows the jump, so the old access token is not reused after a full day.
  const Tokens next_day = sign_in({"firma-demo", 103});
  EXPECT_TRUE(call("status", next_day.access).json()["clock_in_blocked"].is_null());
  EXPECT_EQ(call("start", next_day.access).status, 200);
}

// Auth and request-shape checks on the status route. A token refused for being unknown, revoked or
// sent under another scheme gets a challenge naming invalid_token; a missing token gets a 401
// without it. The scheme match is case-insensitive. Tenant errors use lower-case codes.
TEST_F(AttendanceTest, BearerTenantAndLengthChecks) {
  const Tokens zofia = sign_in();
  const Tokens revoked = sign_in();
  // Only the refresh token is revoked, yet the "revoked" case expects its access token to be
  // refused too.
  ASSERT_EQ(revoke({{"token", revoked.refresh}, {"client_id", "windows-app"}}).status, 200);
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string query;
    long status;
    std::string code;
    bool challenge_error;  // WWW-Authenticate names invalid_token
  };
  const Case cases[] = {
      {"no token", {}, "?tenant_id=firma-demo", 401, "UNAUTHORIZED", false},
      {"unknown token",
       {"Authorization: Bearer nope"},
       "?tenant_id=firma-demo",
       401,
       "UNAUTHORIZED",
       true},
      {"other scheme",
       {"Authorization: Basic " + zofia.access},
       "?tenant_id=firma-demo",
       401,
       "UNAUTHORIZED",
       true},
      {"revoked",
       {"Authorization: Bearer " + revoked.access},
       "?tenant_id=firma-demo",
       401,
       "UNAUTHORIZED",
       true},
      {"lower-case scheme",
       {"Authorization: bearer " + zofia.access},
       "?tenant_id=firma-demo",
       200,
       "",
       false},
      {"no tenant", {"Authorization: Bearer " + zofia.access}, "", 400, "missing_tenant", false},
      {"empty tenant",
       {"Authorization: Bearer " + zofia.access},
       "?tenant_id=",
       400,
       "missing_tenant",
       false},
      {"other tenant",
       {"Authorization: Bearer " + zofia.access},
       "?tenant_id=piekarnia-zielona",
       403,
       "invalid_tenant",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = send("/api/ext/clockin/status" + c.query, {.headers = c.headers});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A 200 answer carries no code field, so the code is checked only on refusals.
    if (c.status != 200) {
      EXPECT_EQ(answer.json().at("code"), c.code);
    }
    // value_or("") makes a missing WWW-Authenticate header count as not naming invalid_token.
    if (c.status == 401) {
      EXPECT_EQ(
          answer.header("WWW-Authenticate").value_or("").find("invalid_token") != std::string::npos,
          c.challenge_error);
    }
  }
  // A POST that does not say how long its (empty) body is, is refused at once, not after the
  // server's 5 s wait for a body.
  const HttpResponse no_length =
      send("/api/ext/clockin/break-start?tenant_id=firma-demo",
           {.method = "POST", .headers = {"Authorization: Bearer " + zofia.access}});
  // 411 is Length Required; the 4500 ms bound sits under the 5 s body wait, so it shows the
  // refusal did not wait first.
  EXPECT_EQ(no_length.status, 411);
  EXPECT_LT(no_length.elapsed, std::chrono::milliseconds(4500));
  // An explicit empty body is sent here, so the 405 is about the method, not the length.
  EXPECT_EQ(
      send("/api/ext/clockin/status?tenant_id=firma-demo",
           {.method = "POST", .headers = {"Authorization: Bearer " + zofia.access}, .body = ""})
          .status,
      405);
  // An unknown route answers 404 even with no token or tenant.
  EXPECT_EQ(send("/api/ext/clockin/nothing").status, 404);
}

// Twenty starts race on one employee, alternating triggers (odd i manual, even i auto_start).
// Exactly one must win, the other nineteen must get ALREADY_CLOCKED_IN, the stored check-in must
// be the winner's, and all twenty must be journaled.
TEST_F(AttendanceTest, TwentyConcurrentClockInsStartOneCheckIn) {
  const Tokens t = sign_in();
  std::vector<HttpResponse> answers(20);
  // The count equals the thread count, so arrive_and_wait releases no thread until all twenty are
  // ready; a smaller count would let early threads finish before the rest start.
  std::latch ready(static_cast<std::ptrdiff_t>(answers.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // i is captured by value because the loop variable changes; every thread writes only its own
    // answers slot.
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      answers[i] =
          call("start", t.access, "firma-demo", i % 2 ? "trigger=manual" : "trigger=auto_start");
    });
  }
  // All threads are joined before answers is read, so no write is still in progress.
  for (auto& thread : threads) thread.join();
  std::vector<Json> won;
  int already = 0;
  for (const auto& answer : answers) {
    if (answer.status == 200) won.push_back(answer.json());
    // A 409 with any other code is not counted, so 19 proves every loser got the same refusal.
    if (answer.status == 409 && answer.json().at("code") == "ALREADY_CLOCKED_IN") ++already;
  }
  ASSERT_EQ(won.size(), 1u);
  EXPECT_EQ(already, 19);
  const auto snapshot = server->employee({"firma-demo", 101});
  EXPECT_EQ(snapshot->status, ClockStatus::clocked_in);
  EXPECT_EQ(snapshot->checkin->id, won.front()["checkin"]["id"].get<std::int64_t>());
  std::size_t journaled = 0;
  // Refused requests are journaled too, which is why twenty start entries are expected, not one.
  for (const auto& entry : server->journal())
    journaled += entry.endpoint == Endpoint::start ? 1 : 0;
  EXPECT_EQ(journaled, 20u);
}

}  // namespace
}  // namespace kronvik::dev::test
