// A broken server or network, one fault per row, met through the page's commands: each row
// gives the error object the page must get, whether the session and session.bin survive, and
// what the server holds afterwards (a clock-in made once, never twice, and not lost; no other
// request sent twice either).
#include <sys/resource.h>

#include <map>

#include "integration/commands/harness.hpp"
#include "server/oauth.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;
using dev::ClockStatus;
using dev::Endpoint;
using dev::Fault;

constexpr auto SLOWER_THAN_LIMIT = SLOWER_THAN_CLIENT_LIMIT;
// After the command's answer, how long a request the client sent before it may take to reach
// the journal beyond the fault's own delay (the journal records a request once answered).
constexpr auto JOURNAL_MARGIN = 1s;

const std::string NETWORK =
    R"({"code":null,"kind":"network","message":"Brak połączenia z serwerem Kronvik. Sprawdź połączenie z internetem."})";
const std::string TIMEOUT =
    R"({"code":null,"kind":"timeout","message":"Serwer Kronvik nie odpowiada. Spróbuj ponownie."})";
const std::string EXPIRED =
    R"({"code":null,"kind":"session_expired","message":"Sesja wygasła – zaloguj się ponownie."})";
const std::string INVALID = R"({"code":"INVALID_RESPONSE","kind":"api","message":")" +
                            std::string(UNEXPECTED_ANSWER_TEXT) + R"("})";

std::string clocked_in_at_eight() {
  return R"({"status":"clocked_in","checkin":{"id":5001,"start_date":"2025-03-03T08:00:00+00:00",)"
         R"("end_date":null,"seconds":0,"pause_seconds":0,"pause_started_at":null},)"
         R"("auto_clockin_enabled":true,"clock_in_blocked":null})";
}

std::string clocked_out() {
  return R"({"status":"clocked_out","checkin":null,"auto_clockin_enabled":true,)"
         R"("clock_in_blocked":null})";
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

using Requests = std::map<Endpoint, std::size_t>;

struct Row {
  std::string name;
  std::string command;  // clock_in, clock_status or auto_clock_in
  std::vector<std::pair<Endpoint, Fault>> faults;
  std::string answer;          // what the page gets: the value, or "rejected: " and the error
  bool session_kept = true;    // the session in memory and session.bin
  ClockStatus server_status;   // the server's state once the dust has settled
  Requests requests;           // the requests that reached the server, by endpoint; none else
  bool refresh_first = false;  // the access token runs out: the call refreshes first
  bool server_gone_in_pause = false;  // the server stops once the first retry pause begins
  std::size_t retry_events = 0;       // "auto-clock-in-retry" events sent to the page
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// "token 1, start 2": the counts as a failure message names them.
std::string describe(const Requests& requests) {
  std::string out;
  for (const auto& [endpoint, count] : requests) {
    if (count == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::string(dev::to_string(endpoint)) + " " + std::to_string(count);
  }
  return out.empty() ? "none" : out;
}

class FaultMatrix : public CommandsTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    // 08:00 UTC on a Monday; dates in answers are the server's local time (TZ=UTC here).
    server->freeze_time(std::chrono::sys_days{std::chrono::year{2025} / 3 / 3} + 8h);
  }

  // Runs the command to its answer, moving virtual time through the retry pauses of the
  // automatic clock-in.
  Answer run(const Row& row) {
    if (row.command == "auto_clock_in") {
      std::lock_guard lock(state->auto_clock_in_gate.mutex);
      state->auto_clock_in_gate.gate.pending = true;
    }
    auto answer = shell.call(row.command);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (answer.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      if (!time.wait_for_pending(1, 20ms)) continue;
      if (row.server_gone_in_pause) server->stop();
      time.advance_to_next();
    }
    if (answer.wait_for(0s) != std::future_status::ready) {
      return std::unexpected(shell::Rejection::text("no answer within 60 s"));
    }
    return answer.get();
  }

  // The requests of every endpoint that reached the server, counted once every request the
  // client sent before its answer has been journaled: a request it gave up on may still be in
  // the server's hands, held there by the fault's delay, and a copy sent after a time-out
  // arrives later still.
  Requests settled(const Row& row, std::chrono::steady_clock::time_point answered) {
    auto delay = 0ms;
    for (const auto& [endpoint, fault] : row.faults) delay = std::max(delay, fault.delay);
    const auto quiet = answered + delay + JOURNAL_MARGIN;
    const auto deadline = answered + delay + 10s;  // only against a hang
    const auto counts = [&] {
      Requests out;
      for (const auto& entry : server->journal())
        if (entry.endpoint) ++out[*entry.endpoint];
      return out;
    };
    const auto reached = [&] {
      const Requests now = counts();
      for (const auto& [endpoint, count] : row.requests) {
        const auto found = now.find(endpoint);
        if (found == now.end() || found->second < count) return false;
      }
      return true;
    };
    while (std::chrono::steady_clock::now() < quiet ||
           (!reached() && std::chrono::steady_clock::now() < deadline))
      std::this_thread::sleep_for(10ms);
    return counts();
  }
};

TEST_P(FaultMatrix, GivesTheDefinedErrorAndLosesNothing) {
  const Row& row = GetParam();
  ASSERT_EQ(text_of(sign_in()), R"({"logged_in":true,"firstname":"Zofia","lastname":"Wójcik"})");
  const Session before = session();
  ASSERT_TRUE(before.refresh_token && before.employee_id && before.tenant_id);
  ASSERT_TRUE(fs::exists(session_file()));
  const dev::EmployeeKey employee{*before.tenant_id, *before.employee_id};
  if (row.refresh_first) time.advance(3600s);  // the token's whole lifetime
  for (const auto& [endpoint, fault] : row.faults) server->set_fault(endpoint, fault);
  server->clear_journal();
  capture.clear();
  const long rss_before = peak_rss_kib();

  EXPECT_EQ(text_of(run(row)), row.answer);
  const auto answered = std::chrono::steady_clock::now();

  // However large the answer, the client holds at most a few MiB of it.
  EXPECT_LT(peak_rss_kib() - rss_before, 32 * 1024) << "KiB of peak memory growth";
  std::size_t retry_events = 0;
  for (const auto& event : shell.events())
    if (event.name == "auto-clock-in-retry") ++retry_events;
  EXPECT_EQ(retry_events, row.retry_events);
  const bool failed = row.answer.starts_with("rejected: ");
  EXPECT_EQ(count_containing("komenda " + row.command + ": kind="), failed ? 1u : 0u);

  const Session after = session();
  if (row.session_kept) {
    EXPECT_EQ(after.refresh_token, before.refresh_token);
    EXPECT_EQ(after.tenant_id, before.tenant_id);
    EXPECT_TRUE(fs::exists(session_file()));
  } else {
    EXPECT_FALSE(after.tenant_id || after.refresh_token || after.access_token);
    EXPECT_FALSE(fs::exists(session_file()));
  }

  EXPECT_EQ(describe(settled(row, answered)), describe(row.requests));
  EXPECT_EQ(server->employee(employee)->status, row.server_status);

  // The next call sees what the server holds (a fresh connection where the last one broke).
  if (row.server_gone_in_pause) return;
  server->clear_faults();
  const std::string status =
      row.server_status == ClockStatus::clocked_in ? clocked_in_at_eight() : clocked_out();
  EXPECT_EQ(text_of(call("clock_status")), row.session_kept ? status : "rejected: " + EXPIRED);
}

const std::string HTML = "<html><body><h1>Bad Gateway</h1></body></html>";

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    ::testing::Values(
        Row{"closed_before_the_answer",
            "clock_in",
            {{Endpoint::start, Fault::closed_without_answer()}},
            "rejected: " + NETWORK,
            true,
            ClockStatus::clocked_in,
            {{Endpoint::start, 1}}},
        Row{"closed_during_the_answer",
            "clock_in",
            {{Endpoint::start, Fault::dropped_mid_body()}},
            "rejected: " + NETWORK,
            true,
            ClockStatus::clocked_in,
            {{Endpoint::start, 1}}},
        Row{"closed_after_the_answer",
            "clock_in",
            {{Endpoint::start, Fault::closed_after_answer()}},
            clocked_in_at_eight(),
            true,
            ClockStatus::clocked_in,
            {{Endpoint::start, 1}}},
        Row{"slower_than_the_time_limit",
            "clock_in",
            {{Endpoint::start, Fault::delayed(SLOWER_THAN_LIMIT)}},
            "rejected: " + TIMEOUT,
            true,
            ClockStatus::clocked_in,
            {{Endpoint::start, 1}}},
        Row{"5xx_with_html",
            "clock_in",
            {{Endpoint::start, Fault::respond(502, HTML, "text/html")}},
            R"(rejected: {"code":"HTTP_502","kind":"api","message":"Serwer Kronvik ma chwilowe )"
            R"(problemy (błąd 502). Spróbuj ponownie za chwilę."})",
            true,
            ClockStatus::clocked_out,
            {{Endpoint::start, 1}}},
        // Attempt 1, the refresh, attempt 2: refused again, the session ends.
        Row{"401_storm",
            "clock_in",
            {{Endpoint::start, Fault::unauthorized()}},
            "rejected: " + EXPIRED,
            false,
            ClockStatus::clocked_out,
            {{Endpoint::start, 2}, {Endpoint::token, 1}}},
        Row{"invalid_json",
            "clock_in",
            {{Endpoint::start, Fault::broken_json()}},
            "rejected: " + INVALID,
            true,
            ClockStatus::clocked_in,
            {{Endpoint::start, 1}}},
        Row{"records_as_arrays",
            "clock_in",
            {{Endpoint::start, Fault::as_arrays()}},
            clocked_in_at_eight(),
            true,
            ClockStatus::clocked_in,
            {{Endpoint::start, 1}}},
        Row{"token_record_as_an_array",
            "clock_in",
            {{Endpoint::token_refresh, Fault::as_arrays()}},
            clocked_in_at_eight(),
            true,
            ClockStatus::clocked_in,
            {{Endpoint::token, 1}, {Endpoint::start, 1}},
            true},
        Row{"answer_of_50_mb",
            "clock_status",
            {{Endpoint::status, Fault::padded_to(50u * 1024 * 1024)}},
            "rejected: " + NETWORK,
            true,
            ClockStatus::clocked_out,
            {{Endpoint::status, 1}}},
        Row{"token_endpoint_down_during_a_refresh",
            "clock_in",
            {{Endpoint::token_refresh, Fault::respond(503, HTML, "text/html")}},
            R"(rejected: {"code":"http_503","kind":"oauth","message":"Logowanie nie powiodło się. )" +
                std::string(UNEXPECTED_ANSWER_TEXT) + R"("})",
            true,
            ClockStatus::clocked_out,
            {{Endpoint::token, 1}},
            true},
        Row{"token_endpoint_closes_during_a_refresh",
            "clock_in",
            {{Endpoint::token_refresh, Fault::closed_without_answer()}},
            "rejected: " + NETWORK,
            true,
            ClockStatus::clocked_out,
            {{Endpoint::token, 1}},
            true},
        Row{"token_endpoint_slow_during_a_refresh",
            "clock_in",
            {{Endpoint::token_refresh, Fault::delayed(SLOWER_THAN_LIMIT)}},
            "rejected: " + TIMEOUT,
            true,
            ClockStatus::clocked_out,
            {{Endpoint::token, 1}},
            true},
        Row{"token_endpoint_refuses_the_refresh",
            "clock_in",
            {{Endpoint::token_refresh, Fault::oauth_error(401, "invalid_client", "Nieznana.")}},
            "rejected: " + EXPIRED,
            false,
            ClockStatus::clocked_out,
            {{Endpoint::token, 1}},
            true},
        // Attempt 1 times out; the server is gone for the nine after it.
        Row{"server_gone_during_the_auto_clock_in_retries",
            "auto_clock_in",
            {{Endpoint::status, Fault::delayed(SLOWER_THAN_LIMIT)}},
            "rejected: " + NETWORK,
            true,
            ClockStatus::clocked_out,
            {{Endpoint::status, 1}},
            false,
            true,
            18}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace kronvik::testing
