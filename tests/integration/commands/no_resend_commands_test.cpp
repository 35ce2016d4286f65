// A server that closes a kept-alive connection after reading a request, without answering:
// each command's request reaches it once, the command answers as for any lost connection, the
// failure is logged with the request id the server saw, and the next attempt has a new id.
#include <regex>

#include "harness.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;
using dev::Endpoint;

constexpr std::string_view NO_CONNECTION =
    "Brak połączenia z serwerem Kronvik. Sprawdź połączenie z internetem.";

using NoResendCommands = CommandsTest;

TEST_F(NoResendCommands, ARequestWhoseConnectionClosesUnansweredReachesTheServerOnce) {
  const std::string network =
      std::string(R"(rejected: {"code":null,"kind":"network","message":")") +
      std::string(NO_CONNECTION) + R"("})";
  struct Case {
    std::string command;
    Endpoint fault;    // where the fault is set
    Endpoint request;  // where the request is journaled
    std::string answer;
    std::string target;
    std::string failure;                     // the transport failure line up to "req=" or " po "
    std::vector<std::string> then;           // the lines after it
    std::optional<dev::ClockStatus> status;  // the server's state after the one request
  };
  const std::string command_line =
      " kind=network error_code=- komunikat=" + std::string(NO_CONNECTION);
  const Case cases[] = {
      {"clock_status",
       Endpoint::status,
       Endpoint::status,
       network,
       "kronvik_windows::api",
       "GET /api/ext/clockin/status nie powiodło się po ",
       {"komenda clock_status:" + command_line},
       dev::ClockStatus::clocked_out},
      // The token has run out: the command's first request is the refresh.
      {"clock_status",
       Endpoint::token_refresh,
       Endpoint::token,
       network,
       "kronvik_windows::oauth",
       "token grant_type=refresh_token nie powiodło się po ",
       {"odświeżenie tokenu nie powiodło się: " + std::string(NO_CONNECTION) +
            " – sesja zachowana do kolejnej próby",
        "komenda clock_status:" + command_line},
       dev::ClockStatus::clocked_out},
      // The server acted on it: the clock-in and the break are on record.
      {"clock_in",
       Endpoint::start,
       Endpoint::start,
       network,
       "kronvik_windows::api",
       "POST /api/ext/clockin/start nie powiodło się po ",
       {"komenda clock_in:" + command_line},
       dev::ClockStatus::clocked_in},
      {"break_start",
       Endpoint::break_start,
       Endpoint::break_start,
       network,
       "kronvik_windows::api",
       "POST /api/ext/clockin/break-start nie powiodło się po ",
       {"komenda break_start:" + command_line},
       dev::ClockStatus::on_break},
      // Signed out locally all the same; the answer is null.
      {"logout",
       Endpoint::revoke,
       Endpoint::revoke,
       "null",
       "kronvik_windows::oauth",
       "revoke nie powiodło się req=",
       {},
       std::nullopt},
  };
  const dev::EmployeeKey zofia{"firma-demo", 101};
  const std::regex id_of(
      "req=([0-9a-f]{8}): kind=request Server returned nothing \\(no "
      "headers, no data\\) <- connection closed after the request was sent; "
      "not sent again$");

  ASSERT_TRUE(sign_in());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + std::string(dev::to_string(c.fault)));
    server->clear_faults();
    server->clear_journal();
    ASSERT_TRUE(call("clock_status"));  // warms the connection
    const int warm_port = journal(Endpoint::status).at(0).client_port;
    if (c.request == Endpoint::token) time.advance(3600s);
    server->clear_journal();
    capture.clear();
    server->set_fault(c.fault, dev::Fault::closed_without_answer().once());

    EXPECT_EQ(text_of(call(c.command)), c.answer);

    const auto sent = journal(c.request);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 0);
    EXPECT_EQ(sent[0].client_port, warm_port);  // on the kept-alive connection
    if (c.request == Endpoint::token) {
      EXPECT_TRUE(journal(Endpoint::status).empty());
    }
    std::string id;
    std::vector<std::string> after;
    for (const auto& record : capture.records()) {
      if (!id.empty()) {
        if (record.message.starts_with("odświeżenie") || record.message.starts_with("komenda "))
          after.push_back(record.message);
        continue;
      }
      if (!record.message.starts_with(c.failure)) continue;
      EXPECT_EQ(record.level, log::Level::Warn);
      EXPECT_EQ(record.target, c.target);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(record.message, m, id_of)) << record.message;
      id = m[1];
    }
    EXPECT_EQ(sent[0].header("X-Request-ID"), id);
    EXPECT_EQ(after, c.then);
    EXPECT_EQ(count_containing(" -> "), 0u);  // no answer line
    if (c.status) {
      EXPECT_EQ(server->employee(zofia)->status, *c.status);
    } else {
      EXPECT_FALSE(session().signed_in());
      continue;
    }

    // The next attempt is a request of its own.
    server->clear_journal();
    call(c.command);
    const auto again = journal(c.request);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].status, 0);
    EXPECT_NE(again[0].header("X-Request-ID"), id);
  }
}

}  // namespace
}  // namespace kronvik::testing
