// The HTTPS client itself: redirects only to https (or none), time limits, classified failures.
#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;
using HttpClient = ServerClientTest;

TEST_F(HttpClient, FollowsRedirectsToHttpsOnlyOrNoneWhenTheRequestSaysSo) {
  const std::string target = server->base_url() + "/api/ext/clockin/status?tenant_id=t";
  const std::string plain_http =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/api/ext/clockin/status";
  enum class Outcome { Followed, Refused, Answered };
  struct Case {
    std::string location;
    http::Redirects redirects;
    Outcome outcome;
  };
  const Case cases[] = {
      {target, http::Redirects::Https, Outcome::Followed},
      {plain_http, http::Redirects::Https, Outcome::Refused},
      // Not followed: the redirect is the answer, with its head.
      {target, http::Redirects::None, Outcome::Answered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location + (c.redirects == http::Redirects::None ? " (none)" : ""));
    server->clear_journal();
    auto redirect = dev::Fault::respond(302, "moved", "text/plain");
    redirect.headers = {{"Location", c.location}};
    server->set_fault(dev::Endpoint::status, redirect.once());
    http::Request request = get(target);
    request.redirects = c.redirects;
    auto outcome = client->perform(request);
    switch (c.outcome) {
      case Outcome::Followed:
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->status, 401);  // the followed request reached the API, without a token
        EXPECT_EQ(journal(dev::Endpoint::status).size(), 2u);
        break;
      case Outcome::Refused:
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, http::ErrorKind::Other);
        EXPECT_EQ(journal(dev::Endpoint::status).size(), 1u);
        break;
      case Outcome::Answered:
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->status, 302);
        ASSERT_NE(outcome->header("location"), nullptr);
        EXPECT_EQ(*outcome->header("location"), c.location);
        EXPECT_EQ(outcome->body, "moved");
        EXPECT_EQ(journal(dev::Endpoint::status).size(), 1u);
        break;
    }
  }
}

TEST_F(HttpClient, TellsTimeOutsFromConnectionAndBodyFailures) {
  server->set_fault(dev::Endpoint::status, dev::Fault::delayed(30s).once());
  http::Request slow = get(server->base_url() + "/api/ext/clockin/status");
  slow.timeout = 200ms;  // the per-request override (as the revocation's shorter limit)
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = client->perform(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is_timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // not the 30 s of the answer

  server->set_fault(dev::Endpoint::status, dev::Fault::dropped_mid_body().once());
  auto cut = client->perform(get(server->base_url() + "/api/ext/clockin/status"));
  ASSERT_TRUE(cut);         // the head arrived ...
  ASSERT_FALSE(cut->body);  // ... the body broke off
  EXPECT_EQ(cut->body.error().kind, http::ErrorKind::Body);

  const auto port = server->port();
  server->stop();
  auto refused = client->perform(get("https://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect);
}

TEST_F(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequest) {
  http::Request request = get(server->base_url() + "/api/ext/clockin/status");
  request.bearer("token\r\nX-Injected: 1");
  auto outcome = client->perform(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, http::ErrorKind::Other);
  EXPECT_EQ(describe_request_error(outcome.error()).find("token"), std::string::npos);
  EXPECT_TRUE(journal(dev::Endpoint::status).empty());
}

// The program's tasks (the clock commands, the status refresh, the automatic clock-in) send
// through the one client at the same time. Requests from many threads at once, in waves that
// start together, each on a new connection (the server closes it after its answer) that resumes
// a TLS session and receives new ones: each request gets its own answer and goes out once.
// Under ThreadSanitizer this is the check that no connection and no TLS state is used from two
// threads. (Kept-alive connections are left out: one idle for almost 2 s between two waves
// under ThreadSanitizer meets the server's keep-alive limit and fails as it should.)
TEST_F(HttpClient, RequestsFromManyThreadsAtOnceEachGetTheirAnswer) {
  constexpr int THREADS = 32;
  constexpr int WAVES = 15;
  const std::string url = server->base_url() + "/api/ext/clockin/status?tenant_id=t";
  std::barrier wave(THREADS);
  std::atomic<int> answered{0};
  std::vector<std::string> failures(THREADS);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i] {
        for (int w = 0; w < WAVES; ++w) {
          http::Request request = get(url);
          request.header("Connection", "close");
          wave.arrive_and_wait();
          auto outcome = client->perform(request);
          if (outcome && outcome->status == 401 && outcome->body) {
            ++answered;
          } else if (failures[i].empty()) {
            failures[i] = outcome ? "status " + std::to_string(outcome->status)
                                  : describe_request_error(outcome.error());
          }
        }
      });
    }
  }
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(answered, THREADS * WAVES);
  EXPECT_EQ(journal(dev::Endpoint::status).size(), static_cast<std::size_t>(THREADS * WAVES));
}

TEST_F(HttpClient, AnUntrustedCertificateIsAConnectFailure) {
  auto untrusted = http::Client::build(runtime, {.ca_file = (dir.path / "none.pem").string()});
  ASSERT_TRUE(untrusted);
  auto outcome = (*untrusted)->perform(get(server->base_url() + "/api/ext/clockin/status"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, http::ErrorKind::Connect);
}

}  // namespace
}  // namespace kronvik::testing
