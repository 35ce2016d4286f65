// Redirects answered by the server: the token and revocation requests carry a code, a code
// verifier or the refresh token in their form and follow none (the 3xx is their answer), so no
// other server ever receives that form; the attendance calls follow redirects to https, and
// their bearer token never reaches another origin.
#include <fstream>

#include "commands/commands.hpp"
#include "harness.hpp"
#include "server/app_state.hpp"

namespace kronvik::testing {
namespace {

using namespace std::chrono_literals;
using dev::Endpoint;

class Redirects : public ServerClientTest {
 protected:
  Redirects() {
    dev::DevServerOptions options;
    options.ca_file = dir.path / "other-ca.pem";
    auto started = dev::DevServer::start(options);
    if (!started) throw std::runtime_error(started.error());
    other = std::move(*started);
    // The client trusts both servers, as it would trust two hosts with public certificates.
    const fs::path both = dir.path / "both-ca.pem";
    {
      std::ofstream out(both);
      for (const fs::path& ca : {server->ca_file(), other->ca_file()})
        out << std::ifstream(ca).rdbuf();
    }
    auto built =
        http::Client::build(runtime, {.timeout = FIXTURE_CLIENT_LIMIT, .ca_file = both.string()});
    if (!built) throw std::runtime_error(built.error());
    client = *built;
    manager = std::make_shared<SessionManager>(config, client, runtime, *protection,
                                               dir.path / "data" / "session.bin", Session{});
    state = std::make_shared<AppState>(config, client, manager, AutoClockInGate{});
  }

  void logout() {
    runtime.block_until_done(
        [](AppState& s) -> boost::asio::awaitable<void> { co_await logout_command(s); }(*state));
  }

  static std::vector<dev::JournalEntry> on_path(const dev::DevServer& s, std::string_view path) {
    std::vector<dev::JournalEntry> out;
    for (auto& e : s.journal())
      if (e.path == path) out.push_back(e);
    return out;
  }

  std::unique_ptr<dev::DevServer> other;
  std::shared_ptr<AppState> state;
};

TEST_F(Redirects, TokenAndRevocationFollowNoneAttendanceCallsFollowToHttps) {
  enum class Call { CodeExchange, Refresh, Revoke, ClockIn };
  struct Kind {
    Call call;
    std::string name;
    Endpoint fault;
    std::string path;
  };
  const Kind kinds[] = {
      {Call::CodeExchange, "code exchange", Endpoint::token_authorization_code, "/ext-oauth/token"},
      {Call::Refresh, "refresh", Endpoint::token_refresh, "/ext-oauth/token"},
      {Call::Revoke, "revoke", Endpoint::revoke, "/ext-oauth/revoke"},
      {Call::ClockIn, "clock-in", Endpoint::start, "/api/ext/clockin/start"},
  };
  for (const Kind& kind : kinds) {
    for (const int code : {301, 302, 303, 307, 308}) {
      for (const bool same_origin : {true, false}) {
        dev::DevServer& target = same_origin ? *server : *other;
        SCOPED_TRACE(kind.name + " " + std::to_string(code) +
                     (same_origin ? " to the same origin" : " to another origin"));
        server->clear_faults();
        if (kind.call != Call::CodeExchange) signed_in();
        server->clear_journal();
        other->clear_journal();
        capture.clear();
        auto redirect = dev::Fault::respond(code, "", "text/plain");
        redirect.headers = {{"Location", target.base_url() + kind.path + "?tenant_id=firma-demo"}};
        server->set_fault(kind.fault, redirect.once());

        switch (kind.call) {
          case Call::CodeExchange: {
            auto login = sign_in();
            EXPECT_EQ(login ? "signed in" : login.error().code, "http_" + std::to_string(code));
            break;
          }
          case Call::Refresh: {
            edit_session([now = manager->now()](Session& s) { s.expires_at = now; });
            auto result = status();
            EXPECT_EQ(result ? "answered" : result.error().code, "http_" + std::to_string(code));
            EXPECT_TRUE(session().signed_in());
            break;
          }
          case Call::Revoke:
            logout();
            EXPECT_TRUE(capture.contains("revoke -> " + std::to_string(code) + " ("));
            break;
          case Call::ClockIn:
            call(http::Method::Post, "api/ext/clockin/start",
                 std::vector<form::Pair>{{"trigger", "manual"}});
            break;
        }

        if (kind.call != Call::ClockIn) {
          // Not followed, not even to the same origin: one request, answered by the redirect.
          EXPECT_TRUE(other->journal().empty());
          const auto sent = on_path(*server, kind.path);
          EXPECT_EQ(sent.size(), 1u);
          if (!sent.empty()) {
            EXPECT_EQ(sent[0].status, code);
          }
          continue;
        }
        // Followed to https: the target received the request, with the bearer token only when
        // it is the same origin.
        const auto sent = on_path(target, kind.path);
        const std::size_t followed = same_origin ? 1 : 0;
        ASSERT_GT(sent.size(), followed);
        EXPECT_EQ(sent[followed].header("Authorization").has_value(), same_origin);
      }
    }
  }
}

}  // namespace
}  // namespace kronvik::testing
