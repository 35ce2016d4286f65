// The client behind a TLS front that offers HTTP/2 (nghttpx), as real attendance servers sit:
// the front ends TLS for the client and forwards HTTP/1.1 to the dev server. The client speaks
// HTTP/1.1 to it all the same (what the front's access log records as the negotiated
// protocol), and the sign-in, a working day, a dropped connection, a front that shuts down
// gracefully and the faults of a broken server behave as without a front.
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "harness.hpp"
#include "outside_program.hpp"
#include "server/oauth.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;
using dev::ClockStatus;
using dev::Endpoint;
using dev::Fault;

const dev::EmployeeKey ZOFIA{"firma-demo", 101};

// One line of the front's access log.
struct Served {
  std::string alpn;  // the protocol negotiated with the client: "h2" or "http/1.1"
  int status = 0;
  int client_port = 0;
  std::string user_agent;
  std::string request;
};

class Http2Front : public ServerClientTest {
 protected:
  void SetUp() override {
    if (std::string_view(KRONVIK_NGHTTPX).empty()) {
      GTEST_SKIP() << "nghttpx is not installed (Debian package nghttp2-proxy)";
    }
    auto identity =
        server->write_tls_identity(dir.path / "front-chain.pem", dir.path / "front-key.pem");
    ASSERT_TRUE(identity) << identity.error();
    port_ = free_loopback_port();
    ASSERT_NE(port_, 0);
    std::ofstream(conf_file())
        << "frontend=127.0.0.1," << port_ << "\n"
        << "backend=127.0.0.1," << server->port() << ";;tls;sni=localhost\n"
        << "cacert=" << server->ca_file().string() << "\n"
        << "private-key-file=" << (dir.path / "front-key.pem").string() << "\n"
        << "certificate-file=" << (dir.path / "front-chain.pem").string() << "\n"
        << "workers=1\nno-ocsp=yes\nno-location-rewrite=yes\n"
        // As servers have it; a front that shuts down gracefully waits for idle connections.
        << "frontend-keep-alive-timeout=2s\n"
        << "accesslog-file=" << access_log().string() << "\n"
        << "accesslog-format=$alpn $status $remote_port \"$http_user_agent\" $request\n"
        << "errorlog-file=" << (dir.path / "front-error.log").string() << "\n";
    ASSERT_NO_FATAL_FAILURE(start_front());
    // Every request of the client goes to the front.
    config.base_url = front_url();
    manager = std::make_shared<SessionManager>(config, client, runtime, *protection,
                                               dir.path / "data" / "session.bin", Session{});
  }

  void TearDown() override {
    if (front_.pid() > 0) {
      // Whatever the test did, the client never spoke HTTP/2 to the front.
      for (const Served& s : served()) {
        if (s.user_agent.starts_with("Kronvik-")) {
          EXPECT_EQ(s.alpn, "http/1.1") << s.request;
        }
      }
    }
    ServerClientTest::TearDown();
  }

  void start_front() {
    ASSERT_TRUE(
        front_.start({KRONVIK_NGHTTPX, "--conf=" + conf_file().string()}, dir.path / "front.out"));
    ASSERT_TRUE(wait_until([&] { return accepts_connections(port_); }))
        << "nghttpx does not listen on " << port_;
  }

  std::string front_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path conf_file() const { return dir.path / "nghttpx.conf"; }
  fs::path access_log() const { return dir.path / "front-access.log"; }

  std::vector<Served> served() const {
    std::vector<Served> out;
    std::ifstream log(access_log());
    for (std::string line; std::getline(log, line);) {
      Served s;
      std::istringstream in(line);
      in >> s.alpn >> s.status >> s.client_port >> std::ws;
      std::string rest;
      std::getline(in, rest);
      const auto close = rest.find('"', 1);
      if (rest.empty() || rest[0] != '"' || close == std::string::npos) continue;
      s.user_agent = rest.substr(1, close - 1);
      s.request = rest.substr(std::min(rest.size(), close + 2));
      out.push_back(std::move(s));
    }
    return out;
  }
  // The client's own requests the front has logged, once there are at least `n`.
  std::vector<Served> client_requests(std::size_t n) const {
    std::vector<Served> ours;
    wait_until(
        [&] {
          ours.clear();
          for (Served& s : served())
            if (s.user_agent.starts_with("Kronvik-")) ours.push_back(std::move(s));
          return ours.size() >= n;
        },
        10s);
    return ours;
  }

  Result<ClockInState> post(std::string path, std::vector<form::Pair> form = {}) {
    return call(http::Method::Post, std::move(path), std::move(form));
  }
  Result<ClockInState> clock_in() { return post("api/ext/clockin/start", {{"trigger", "manual"}}); }

  OutsideProgram front_;
  std::uint16_t port_ = 0;
};

TEST_F(Http2Front, TheSignInAndAWorkingDayGoOverHttp11ThoughTheFrontOffersHttp2) {
  signed_in();
  ASSERT_TRUE(session().signed_in());
  struct Step {
    std::string path;
    std::vector<form::Pair> form;
    ClockStatus after;
  };
  const Step day[] = {
      {"api/ext/clockin/start", {{"trigger", "manual"}}, ClockStatus::clocked_in},
      {"api/ext/clockin/break-start", {}, ClockStatus::on_break},
      {"api/ext/clockin/break-stop", {}, ClockStatus::clocked_in},
      {"api/ext/clockin/stop", {}, ClockStatus::clocked_out},
  };
  for (const Step& step : day) {
    SCOPED_TRACE(step.path);
    auto state = post(step.path, step.form);
    ASSERT_TRUE(state) << app_error_message(state.error());
    EXPECT_EQ(state->status, dev::to_string(step.after));
    EXPECT_EQ(server->employee(ZOFIA)->status, step.after);
  }
  auto status = this->status();
  ASSERT_TRUE(status) << app_error_message(status.error());
  EXPECT_EQ(status->status, "clocked_out");

  // The code exchange and five attendance calls, each once (and, as every test here checks at
  // its end, over HTTP/1.1).
  const auto ours = client_requests(6);
  ASSERT_EQ(ours.size(), 6u);
  EXPECT_TRUE(ours[0].request.starts_with("POST /ext-oauth/token?")) << ours[0].request;
  for (const Served& s : ours) EXPECT_EQ(s.status, 200) << s.request;
  EXPECT_EQ(journal(Endpoint::token).size(), 1u);
  EXPECT_EQ(journal(Endpoint::start).size(), 1u);
  // The browser (plain libcurl) got HTTP/2 from the same front.
  const auto all = served();
  const bool browser_on_h2 = std::any_of(all.begin(), all.end(), [](const Served& s) {
    return s.request.starts_with("GET /ext-oauth/authorize?") && s.alpn == "h2";
  });
  EXPECT_TRUE(browser_on_h2);
}

// The server acted on the clock-in, then its answer broke off: the front closes the client's
// kept-alive connection without an answer, and the client must not send the clock-in again.
TEST_F(Http2Front, AConnectionDroppedAfterTheRequestIsANetworkErrorAndOneClockIn) {
  signed_in();
  ASSERT_TRUE(status());  // the kept-alive connection
  server->clear_journal();
  server->set_fault(Endpoint::start, Fault::dropped_mid_body().once());

  auto dropped = clock_in();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), AppError::network());
  EXPECT_EQ(journal(Endpoint::start).size(), 1u);
  EXPECT_EQ(server->employee(ZOFIA)->status, ClockStatus::clocked_in);

  auto next = status();
  ASSERT_TRUE(next) << app_error_message(next.error());
  EXPECT_EQ(next->status, "clocked_in");
  EXPECT_EQ(journal(Endpoint::start).size(), 1u);
  EXPECT_TRUE(session().signed_in());
}

// A front that is reloaded (SIGHUP: a new worker takes over, the old one finishes its
// connections and ends) or shut down gracefully (SIGQUIT) and started again between two
// requests: a request while the old worker drains is answered, and once it has ended the next
// request goes out on a new connection and works.
TEST_F(Http2Front, TheNextRequestWorksAfterTheFrontEndedItsConnectionsGracefully) {
  signed_in();
  const std::string cases[] = {"reload", "shutdown and a new front"};
  std::size_t seen = 1;  // the code exchange
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    ASSERT_TRUE(status());
    const auto before = client_requests(++seen);
    ASSERT_EQ(before.size(), seen);
    const int old_port = before.back().client_port;
    if (c == "reload") {
      const auto old_workers = children_of(front_.pid());
      ASSERT_EQ(old_workers.size(), 1u);
      front_.signal(SIGHUP);
      ASSERT_TRUE(wait_until([&] {
        for (pid_t worker : children_of(front_.pid()))
          if (worker != old_workers[0]) return true;
        return false;
      })) << "no new worker";
      auto draining = status();
      ASSERT_TRUE(draining) << app_error_message(draining.error());
      ++seen;
      ASSERT_TRUE(wait_until([&] {
        const auto workers = children_of(front_.pid());
        return workers.size() == 1 && workers[0] != old_workers[0];
      })) << "the old worker did not end";
    } else {
      front_.signal(SIGQUIT);
      ASSERT_TRUE(front_.wait_for_exit(20s)) << "the front did not end";
      ASSERT_NO_FATAL_FAILURE(start_front());
    }
    auto next = clock_in();
    ASSERT_TRUE(next) << app_error_message(next.error());
    const auto after = client_requests(++seen);
    ASSERT_EQ(after.size(), seen);
    EXPECT_NE(after.back().client_port, old_port);
    EXPECT_EQ(journal(Endpoint::start).size(), 1u);
    ASSERT_TRUE(post("api/ext/clockin/stop"));
    ++seen;
    server->clear_journal();
  }
}

// The faults of a broken server and network, as the fault matrix has them, met through the
// front. Where the front stands between, a server that closes without an answer reaches the
// client as the front's 502.
struct FrontRow {
  std::string name;
  Endpoint endpoint;
  Fault fault;
  bool clock_in = true;        // else the status call
  bool refresh_first = false;  // the access token has run out
  std::string kind;            // "" for success
  std::string code;            // of api and oauth errors
  std::size_t copies = 0;      // requests of `endpoint` that reached the server
  ClockStatus after = ClockStatus::clocked_out;
  bool session_kept = true;
};

void PrintTo(const FrontRow& row, std::ostream* out) { *out << row.name; }

class Http2FrontFaults : public Http2Front, public ::testing::WithParamInterface<FrontRow> {};

TEST_P(Http2FrontFaults, GiveTheSameErrorsAsWithoutAFront) {
  const FrontRow& row = GetParam();
  signed_in();
  if (row.refresh_first) {
    edit_session([now = manager->now()](Session& s) { s.expires_at = now; });
  }
  server->clear_journal();
  server->set_fault(row.endpoint, row.fault);

  auto result = row.clock_in ? clock_in() : status();

  if (row.kind.empty()) {
    EXPECT_TRUE(result) << app_error_message(result.error());
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(kind_name(result.error().kind), row.kind);
    EXPECT_EQ(result.error().code, row.code);
  }
  // A delayed request may still be on its way when the client has given up: count once the
  // delay is over, and count again a little later.
  const auto delay = row.fault.delay;
  if (delay.count() > 0) {
    wait_until(
        [&] {
          return journal(row.endpoint == Endpoint::token_refresh ? Endpoint::token : row.endpoint)
                     .size() >= row.copies;
        },
        delay + 10s);
    std::this_thread::sleep_for(500ms);
  }
  const Endpoint journaled =
      row.endpoint == Endpoint::token_refresh ? Endpoint::token : row.endpoint;
  EXPECT_EQ(journal(journaled).size(), row.copies);
  if (row.refresh_first) {
    EXPECT_TRUE(journal(Endpoint::start).empty());
  }
  EXPECT_EQ(server->employee(ZOFIA)->status, row.after);
  EXPECT_EQ(session().signed_in(), row.session_kept);
  EXPECT_EQ(fs::exists(session_file()), row.session_kept);
}

const std::string HTML_PAGE = "<html><body>Bad Gateway</body></html>";
constexpr auto SLOWER_THAN_LIMIT = SLOWER_THAN_CLIENT_LIMIT;

INSTANTIATE_TEST_SUITE_P(
    Rows, Http2FrontFaults,
    ::testing::Values(
        FrontRow{"closed_before_the_answer", Endpoint::start, Fault::closed_without_answer().once(),
                 true, false, "api", "HTTP_502", 1, ClockStatus::clocked_in},
        FrontRow{"closed_during_the_answer", Endpoint::start, Fault::dropped_mid_body().once(),
                 true, false, "network", "", 1, ClockStatus::clocked_in},
        FrontRow{"closed_after_the_answer", Endpoint::start, Fault::closed_after_answer().once(),
                 true, false, "", "", 1, ClockStatus::clocked_in},
        FrontRow{"slower_than_the_time_limit", Endpoint::start,
                 Fault::delayed(SLOWER_THAN_LIMIT).once(), true, false, "timeout", "", 1,
                 ClockStatus::clocked_in},
        FrontRow{"5xx_with_html", Endpoint::start, Fault::respond(502, HTML_PAGE, "text/html"),
                 true, false, "api", "HTTP_502", 1},
        FrontRow{"401_storm", Endpoint::status, Fault::unauthorized(), false, false,
                 "session_expired", "", 2, ClockStatus::clocked_out, false},
        FrontRow{"invalid_json", Endpoint::start, Fault::broken_json().once(), true, false, "api",
                 "INVALID_RESPONSE", 1, ClockStatus::clocked_in},
        FrontRow{"answer_of_50_mb", Endpoint::status, Fault::padded_to(50u << 20).once(), false,
                 false, "network", "", 1},
        FrontRow{"token_endpoint_down_during_a_refresh", Endpoint::token_refresh,
                 Fault::respond(503, HTML_PAGE, "text/html"), true, true, "oauth", "http_503", 1},
        FrontRow{"token_endpoint_closes_during_a_refresh", Endpoint::token_refresh,
                 Fault::closed_without_answer().once(), true, true, "oauth", "http_502", 1},
        FrontRow{"token_endpoint_slow_during_a_refresh", Endpoint::token_refresh,
                 Fault::delayed(SLOWER_THAN_LIMIT).once(), true, true, "timeout", "", 1},
        FrontRow{"token_endpoint_refuses_the_refresh", Endpoint::token_refresh,
                 Fault::oauth_error(401, "invalid_client", "unknown client"), true, true,
                 "session_expired", "", 1, ClockStatus::clocked_out, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kronvik::testing
