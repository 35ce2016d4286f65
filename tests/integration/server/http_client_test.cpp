// The HTTPS client itself: redirects only to https, time limits, classified failures.
#include "harness.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;
using HttpClient = ServerClientTest;

TEST_F(HttpClient, FollowsRedirectsToHttpsOnly) {
  const std::string target = server->base_url() + "/api/ext/clockin/status?tenant_id=t";
  struct Case {
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {target, true},
      {"http://127.0.0.1:" + std::to_string(server->port()) + "/api/ext/clockin/status", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    server->clear_journal();
    auto redirect = dev::Fault::respond(302, "", "text/plain");
    redirect.headers = {{"Location", c.location}};
    server->set_fault(dev::Endpoint::status, redirect.once());
    auto outcome = client->perform(get(target));
    if (c.followed) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->status, 401);  // the followed request reached the API, without a token
      EXPECT_EQ(journal(dev::Endpoint::status).size(), 2u);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, http::ErrorKind::Other);
      EXPECT_EQ(journal(dev::Endpoint::status).size(), 1u);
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
  ASSERT_TRUE(cut);  // the head arrived ...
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

TEST_F(HttpClient, AnUntrustedCertificateIsAConnectFailure) {
  auto untrusted = http::Client::build(runtime, {.ca_file = (dir.path / "none.pem").string()});
  ASSERT_TRUE(untrusted);
  auto outcome = (*untrusted)->perform(get(server->base_url() + "/api/ext/clockin/status"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, http::ErrorKind::Connect);
}

}  // namespace
}  // namespace kronvik::testing
