// The client through an HTTP proxy (tinyproxy) that tunnels HTTPS with CONNECT, as corporate
// networks have it: the proxy variables of the environment decide, and a request whose
// connection closes unanswered still reaches the server once, with no status of its own.
#include <stdlib.h>

#include <fstream>

#include "harness.hpp"
#include "outside_program.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;
using dev::Endpoint;

constexpr const char* PROXY_VARIABLES[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                           "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

void clear_proxy_variables() {
  for (const char* name : PROXY_VARIABLES) ::unsetenv(name);
}

class ThroughAProxy : public ServerClientTest {
 protected:
  void SetUp() override {
    if (std::string_view(KRONVIK_TINYPROXY).empty()) GTEST_SKIP() << "tinyproxy is not installed";
    clear_proxy_variables();
    port_ = free_loopback_port();
    ASSERT_NE(port_, 0);
    const fs::path conf = dir.path / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                        << "Timeout 60\nMaxClients 50\nLogLevel Info\nLogFile \""
                        << log_file().string() << "\"\n";
    ASSERT_TRUE(
        proxy_.start({KRONVIK_TINYPROXY, "-d", "-c", conf.string()}, dir.path / "tinyproxy.out"));
    ASSERT_TRUE(wait_until([&] { return accepts_connections(port_); }))
        << "tinyproxy does not listen on " << port_;
  }

  void TearDown() override {
    clear_proxy_variables();
    ServerClientTest::TearDown();
  }

  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path log_file() const { return dir.path / "tinyproxy.log"; }

  // Tunnels the proxy has opened to the server so far.
  std::size_t tunnels() const {
    std::ifstream log(log_file());
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find("Established connection to host") != std::string::npos) ++n;
    return n;
  }

  // A client without pooled connections.
  std::shared_ptr<http::Client> new_client() {
    auto built = http::Client::build(
        runtime, {.timeout = FIXTURE_CLIENT_LIMIT, .ca_file = server->ca_file().string()});
    if (!built) throw std::runtime_error(built.error());
    return *built;
  }

  OutsideProgram proxy_;
  std::uint16_t port_ = 0;
};

// curl opens a new tunnel for its silent re-send, and the proxy's "200 Connection established"
// on it must count neither as the answer that the guard waits for nor as the request's status.
TEST_F(ThroughAProxy, ARequestWhoseConnectionClosesUnansweredReachesTheServerOnce) {
  ::setenv("https_proxy", proxy_url().c_str(), 1);
  signed_in();
  const dev::EmployeeKey zofia{"firma-demo", 101};
  struct Case {
    std::string name;
    Endpoint fault;    // where the fault is set
    Endpoint request;  // where the request is journaled
    http::Method method;
    std::string path;
    std::optional<std::vector<form::Pair>> form;
    bool refresh_first = false;   // the access token has run out
    bool new_connection = false;  // no kept-alive connection to go out on
    dev::ClockStatus after = dev::ClockStatus::clocked_out;
  };
  const Case cases[] = {
      {"status on a kept-alive tunnel", Endpoint::status, Endpoint::status, http::Method::Get,
       "api/ext/clockin/status", std::nullopt},
      {"status on a new tunnel", Endpoint::status, Endpoint::status, http::Method::Get,
       "api/ext/clockin/status", std::nullopt, false, true},
      {"refresh on a kept-alive tunnel", Endpoint::token_refresh, Endpoint::token,
       http::Method::Get, "api/ext/clockin/status", std::nullopt, true},
      {"clock-in on a kept-alive tunnel", Endpoint::start, Endpoint::start, http::Method::Post,
       "api/ext/clockin/start", std::vector<form::Pair>{{"trigger", "manual"}}, false, false,
       dev::ClockStatus::clocked_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->clear_faults();
    server->clear_journal();
    const std::size_t tunnels_before = tunnels();
    if (c.new_connection) {
      client = new_client();
    } else {
      ASSERT_TRUE(status());  // opens the tunnel that the request goes out on
    }
    if (c.refresh_first) {
      edit_session([now = manager->now()](Session& s) { s.expires_at = now; });
    }
    server->clear_journal();
    capture.clear();
    server->set_fault(c.fault, dev::Fault::closed_without_answer().once());

    auto result = call(c.method, c.path, c.form);

    EXPECT_FALSE(result) << "answered";
    if (!result) {
      EXPECT_EQ(kind_name(result.error().kind), "network");
    }
    const auto sent = journal(c.request);
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].status, 0);
    }
    EXPECT_EQ(server->employee(zofia)->status, c.after);
    for (const auto& message : capture.messages()) {
      EXPECT_EQ(message.find(" -> "), std::string::npos) << "an answer line: " << message;
    }
    EXPECT_GT(tunnels(), tunnels_before);  // it went through the proxy
    EXPECT_TRUE(session().signed_in());
  }
}

TEST_F(ThroughAProxy, TheProxyVariablesOfTheEnvironmentDecide) {
  const std::string proxy = proxy_url();
  struct Case {
    std::vector<std::pair<const char*, std::string>> variables;
    bool through_the_proxy;
  };
  const Case cases[] = {
      {{{"https_proxy", proxy}}, true},
      {{{"HTTPS_PROXY", proxy}}, true},
      {{{"all_proxy", proxy}}, true},
      {{{"ALL_PROXY", proxy}}, true},
      {{{"http_proxy", proxy}}, false},  // plain http only
      {{{"https_proxy", proxy}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"https_proxy", proxy}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"https_proxy", proxy}, {"no_proxy", "intranet.example,127.0.0.1"}}, false},
      {{{"https_proxy", proxy}, {"no_proxy", "*"}}, false},
      {{{"https_proxy", proxy}, {"no_proxy", "intranet.example"}}, true},
  };
  const std::string url = server->base_url() + "/api/ext/clockin/status?tenant_id=firma-demo";
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [variable, value] : c.variables)
      name += std::string(variable) + "=" + value + " ";
    SCOPED_TRACE(name);
    clear_proxy_variables();
    for (const auto& [variable, value] : c.variables) ::setenv(variable, value.c_str(), 1);
    server->clear_journal();
    const std::size_t before = tunnels();

    auto outcome = new_client()->perform(get(url));

    ASSERT_TRUE(outcome) << describe_request_error(outcome.error());
    EXPECT_EQ(outcome->status, 401);
    EXPECT_EQ(journal(Endpoint::status).size(), 1u);
    EXPECT_EQ(tunnels() - before, c.through_the_proxy ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kronvik::testing
