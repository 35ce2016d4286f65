// Authorization code with PKCE, refresh with and without rotation, revocation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "https.hpp"

namespace kronvik::dev::test {
namespace {

// The client's loopback redirect listener as far as a browser sees it: one request, one page.
class FakeLoopback {
 public:
  FakeLoopback() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The thread captures this, so the object must stay in place while it runs. request_line_ is
    // written only here and read only after a join, which orders the two accesses.
    thread_ = std::thread([this] {
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      char buffer[16384];
      std::string head;
      // Reads until the blank line that ends the headers, or until EOF or an error. A redirected
      // GET carries no body.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      request_line_ = head.substr(0, head.find("\r\n"));
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\nok";
      (void)::write(connection, answer.data(), answer.size());
      ::close(connection);
    });
  }
  // Shutting down the listening socket lets a thread still waiting in accept return, so join does
  // not block forever when no request arrived.
  ~FakeLoopback() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string redirect_uri() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/callback";
  }
  // Joins the thread so the line is complete, then stores an empty thread so the destructor's join
  // still has a joinable thread to wait on.
  std::string request_line() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_line_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_line_;
};

using OAuthTest = DevServerTest;

// With auto-approve on, curl in follow mode goes from authorize through the server's redirect to
// the listener, as a browser would. The "ok" body shows the redirect reached it.
TEST_F(OAuthTest, BrowserFlowWithPkceEndsInTokensThatOpenTheApi) {
  server->set_auto_approve(true);
  server->set_authorize_outcome({.employee = EmployeeKey{"piekarnia-zielona", 201}});
  FakeLoopback loopback;
  const Pkce pkce = make_pkce();

  // Only redirect_uri is swapped for the listener's URI. The test expects the server to accept any
  // loopback port with the /callback path.
  const HttpResponse browser = request(
      server->ca_file(), authorize_url(pkce, "s-42", {{"redirect_uri", loopback.redirect_uri()}}),
      {.follow = true});
  ASSERT_EQ(browser.curl_code, 0);
  EXPECT_EQ(browser.body, "ok");
  const std::string line = loopback.request_line();
  ASSERT_TRUE(line.starts_with("GET /callback?code=")) << line;
  // The request line looks like "GET /callback?code=... HTTP/1.1". Cutting the first 4 characters
  // and everything from the last space leaves the path and query for query_of.
  const auto params = query_of(line.substr(4, line.rfind(' ') - 4));
  EXPECT_EQ(params.at("state"), "s-42");
  EXPECT_EQ(params.at("tenant_id"), "piekarnia-zielona");

  // The exchange must repeat the redirect URI used at authorize, and it names the tenant the
  // redirect reported.
  const HttpResponse answer = token({{"grant_type", "authorization_code"},
                                     {"code", params.at("code")},
                                     {"redirect_uri", loopback.redirect_uri()},
                                     {"code_verifier", pkce.verifier},
                                     {"client_id", "windows-app"}},
                                    "piekarnia-zielona");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // header returns an optional, so an absent Cache-Control compares unequal and fails the check.
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  const Json tokens = answer.json();
  EXPECT_FALSE(tokens.at("access_token").get<std::string>().empty());
  EXPECT_EQ(tokens.at("expires_in"), 3600);
  EXPECT_FALSE(tokens.at("refresh_token").get<std::string>().empty());
  EXPECT_EQ(tokens.at("employee_id"), 201);
  EXPECT_EQ(tokens.at("firstname"), "Grzegorz");
  EXPECT_EQ(tokens.at("lastname"), "Brzęczyszczykiewicz");

  // A newly signed-in employee starts clocked out, and the token opens the attendance API of its
  // own tenant.
  const HttpResponse status = call("status", tokens.at("access_token"), "piekarnia-zielona");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json().at("status"), "clocked_out");
}

// The first name is set to HTML special characters. The approval page must show the entity-escaped
// form and must never contain the raw markup.
TEST_F(OAuthTest, ApprovalPageEscapesNamesAndRedirectsOnEitherChoice) {
  server->update_employee({"firma-demo", 101},
                          [](EmployeeConfig& e) { e.firstname = "<b>\"Zo&'"; });
  const HttpResponse page = request(server->ca_file(), authorize_url(make_pkce(), "s-1"));
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(page.header("Content-Type")->starts_with("text/html"));
  EXPECT_NE(page.body.find("&lt;b&gt;&quot;Zo&amp;&#39;"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>\"Zo"), std::string::npos);
  EXPECT_NE(page.body.find("Łukasz Żółkiewski"), std::string::npos);
  EXPECT_NE(page.body.find("Zezwól"), std::string::npos);
  EXPECT_NE(page.body.find("Odmów"), std::string::npos);

  // Each page carries its own request id; both choices redirect with the state.
  auto request_id = [](const std::string& html) {
    // 22 is the length of the text name="request" value=", so the substring starts at the id and
    // runs to the closing quote.
    const auto at = html.find("name=\"request\" value=\"") + 22;
    return html.substr(at, html.find('"', at) - at);
  };
  // Posts the choice the page would submit. The employee picked here is piekarnia-zielona/203, so
  // the redirect's tenant_id follows the chosen employee rather than the default one.
  auto decide = [&](const std::string& id, const std::string& decision) {
    return send(
        "/ext-oauth/authorize",
        {.method = "POST",
         .headers = {"Content-Type: application/x-www-form-urlencoded"},
         .body = form(
             {{"request", id}, {"employee", "piekarnia-zielona/203"}, {"decision", decision}})});
  };
  const std::string first = request_id(page.body);
  const HttpResponse approved = decide(first, "approve");
  ASSERT_EQ(approved.status, 302);
  auto params = query_of(*approved.header("Location"));
  EXPECT_EQ(params["state"], "s-1");
  EXPECT_EQ(params["tenant_id"], "piekarnia-zielona");
  EXPECT_FALSE(params["code"].empty());
  // Deciding the same request id a second time must fail with 400.
  EXPECT_EQ(decide(first, "approve").status, 400) << "a decided request is gone";

  // Each page view gets a new request id. A denial redirects to REDIRECT with access_denied and
  // the state, and no code.
  const HttpResponse second = request(server->ca_file(), authorize_url(make_pkce(), "s-2"));
  const HttpResponse denied = decide(request_id(second.body), "deny");
  ASSERT_EQ(denied.status, 302);
  params = query_of(*denied.header("Location"));
  EXPECT_TRUE(denied.header("Location")->starts_with(std::string(REDIRECT) + "?"));
  EXPECT_EQ(params["error"], "access_denied");
  EXPECT_EQ(params["state"], "s-2");
  EXPECT_EQ(params.count("code"), 0u);
}

// Two kinds of refusal are covered. A bad client_id or redirect_uri gets a 400 page with no
// Location, because the redirect target itself is in question. Every other fault redirects with an
// OAuth error code.
TEST_F(OAuthTest, AuthorizeRefusesBadRequestsWithoutIssuingACode) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> change;
    std::string error;  // "": a page without redirect
  };
  // The redirect URI cases cover an https scheme, the localhost name, a missing port, another
  // path, a fragment, and a host that only begins with 127.0.0.1. Each one must be refused.
  const Case cases[] = {
      {{{"client_id", "other-app"}}, ""},
      {{{"client_id", "<absent>"}}, ""},
      {{{"redirect_uri", "https://127.0.0.1:50123/callback"}}, ""},
      {{{"redirect_uri", "http://localhost:50123/callback"}}, ""},
      {{{"redirect_uri", "http://127.0.0.1/callback"}}, ""},
      {{{"redirect_uri", "http://127.0.0.1:50123/other"}}, ""},
      {{{"redirect_uri", "http://127.0.0.1:50123/callback#x"}}, ""},
      {{{"redirect_uri", "http://127.0.0.1.evil.example:50123/callback"}}, ""},
      {{{"response_type", "token"}}, "unsupported_response_type"},
      {{{"code_challenge_method", "plain"}}, "invalid_request"},
      {{{"code_challenge_method", "<absent>"}}, "invalid_request"},
      {{{"code_challenge", "<absent>"}}, "invalid_request"},
      {{{"code_challenge", "short"}}, "invalid_request"},
      {{{"state", "<absent>"}}, "invalid_request"},
      {{{"scope", "admin"}}, "invalid_scope"},
      {{{"scope", "<absent>"}}, "invalid_scope"},
  };
  // Auto-approve means any request wrongly accepted would issue a code at once, which the final
  // loop over issued secrets would catch.
  server->set_auto_approve(true);
  for (const Case& c : cases) {
    // Labels each failure with the changed pair, for example "scope=<absent>".
    SCOPED_TRACE(c.change.front().first + "=" + c.change.front().second);
    const HttpResponse answer =
        request(server->ca_file(), authorize_url(make_pkce(), "s-9", c.change));
    if (c.error.empty()) {
      EXPECT_EQ(answer.status, 400);
      EXPECT_FALSE(answer.header("Location").has_value());
    } else {
      ASSERT_EQ(answer.status, 302);
      const auto params = query_of(*answer.header("Location"));
      EXPECT_EQ(params.at("error"), c.error);
      // Only when state itself is missing is there nothing to echo back, so only that case expects
      // the redirect to lack state.
      EXPECT_EQ(params.count("state"), c.change.front().first == "state" ? 0u : 1u);
    }
  }
  // A repeated parameter is refused too.
  const HttpResponse doubled =
      request(server->ca_file(), authorize_url(make_pkce(), "s-9") + "&state=other");
  // authorize_url already contains state=s-9, so appending another state makes it a duplicate. If
  // there is no Location, query_of gets "" and at throws, which fails the test.
  EXPECT_EQ(query_of(doubled.header("Location").value_or("")).at("error"), "invalid_request");
  for (const auto& secret : server->issued_secrets()) EXPECT_NE(secret.kind, "authorization_code");
}

// The scripted outcome decides what server->authorize returns. Only the listed keys are checked,
// and params[key] yields "" for a missing key, so the empty tenant_id case also passes when
// tenant_id is absent.
TEST_F(OAuthTest, ScriptedOutcomesShapeTheRedirect) {
  const Pkce pkce = make_pkce();
  struct Case {
    AuthorizeOutcome outcome;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {{.error = "access_denied"}, {{"error", "access_denied"}, {"state", "s-1"}}},
      {{.error = "temporarily_unavailable", .error_description = "Przerwa"},
       {{"error", "temporarily_unavailable"}, {"error_description", "Przerwa"}, {"state", "s-1"}}},
      {{.tenant_override = ""}, {{"tenant_id", ""}, {"state", "s-1"}}},
      {{.state_override = "forged"}, {{"state", "forged"}, {"tenant_id", "firma-demo"}}},
  };
  for (const Case& c : cases) {
    server->set_authorize_outcome(c.outcome);
    const auto location = server->authorize(authorize_url(pkce, "s-1"));
    ASSERT_TRUE(location.has_value());
    auto params = query_of(*location);
    for (const auto& [key, value] : c.expected) EXPECT_EQ(params[key], value) << key;
  }
}

// Each case gets a fresh code and edits the five exchange pairs. A plain value replaces the pair,
// "<absent>" removes it, and "<twice>" appends a second copy of the real code. Unless a case says
// otherwise it expects 400 with invalid_grant.
TEST_F(OAuthTest, CodeExchangeRefusals) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> change;  // to the five pairs
    std::string tenant = "firma-demo";
    std::chrono::seconds wait{0};
    std::string content_type = "application/x-www-form-urlencoded";
    long status = 400;
    std::string error = "invalid_grant";
  };
  // The fields are positional: name, change, tenant, wait, content type, status and error. The
  // expired case moves the server clock forward 61 s before the exchange.
  const Case cases[] = {
      {"wrong verifier", {{"code_verifier", std::string(43, 'a')}}},
      {"short verifier", {{"code_verifier", "abc"}}},
      {"other redirect URI", {{"redirect_uri", "http://127.0.0.1:50124/callback"}}},
      {"unknown code", {{"code", "nope"}}},
      {"expired code", {}, "firma-demo", std::chrono::seconds(61)},
      {"other tenant", {}, "piekarnia-zielona"},
      {"no tenant", {}, "", {}, "application/x-www-form-urlencoded", 400, "missing_tenant"},
      {"unknown tenant",
       {},
       "nieznana",
       {},
       "application/x-www-form-urlencoded",
       400,
       "invalid_tenant"},
      {"unknown client",
       {{"client_id", "other-app"}},
       "firma-demo",
       {},
       "application/x-www-form-urlencoded",
       401,
       "invalid_client"},
      {"no client",
       {{"client_id", "<absent>"}},
       "firma-demo",
       {},
       "application/x-www-form-urlencoded",
       401,
       "invalid_client"},
      {"no verifier",
       {{"code_verifier", "<absent>"}},
       "firma-demo",
       {},
       "application/x-www-form-urlencoded",
       400,
       "invalid_request"},
      {"repeated code",
       {{"code", "<twice>"}},
       "firma-demo",
       {},
       "application/x-www-form-urlencoded",
       400,
       "invalid_request"},
      {"JSON body", {}, "firma-demo", {}, "application/json", 400, "invalid_request"},
      {"password grant",
       {{"grant_type", "password"}},
       "firma-demo",
       {},
       "application/x-www-form-urlencoded",
       400,
       "unsupported_grant_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pkce pkce = make_pkce();
    server->set_authorize_outcome({});
    // value() throws if authorize returned nothing, failing the case before any exchange is sent.
    const std::string code = query_of(server->authorize(authorize_url(pkce)).value()).at("code");
    std::vector<std::pair<std::string, std::string>> pairs = {{"grant_type", "authorization_code"},
                                                              {"code", code},
                                                              {"redirect_uri", REDIRECT},
                                                              {"code_verifier", pkce.verifier},
                                                              {"client_id", "windows-app"}};
    // For "<absent>" the value is first overwritten and then erased. For "<twice>" the original
    // pair stays and the code is appended again.
    for (const auto& [key, value] : c.change) {
      for (auto& pair : pairs) {
        if (pair.first == key && value != "<twice>") pair.second = value;
      }
      if (value == "<absent>") std::erase_if(pairs, [&](const auto& p) { return p.first == key; });
      if (value == "<twice>") pairs.emplace_back(key, code);
    }
    server->advance_time(c.wait);
    const HttpResponse answer = send(
        "/ext-oauth/token" + (c.tenant.empty() ? "" : "?tenant_id=" + c.tenant),
        {.method = "POST", .headers = {"Content-Type: " + c.content_type}, .body = form(pairs)});
    EXPECT_EQ(answer.status, c.status);
    // Parses without exceptions, and every refusal is checked for both an error and a string
    // error_description.
    const Json body = Json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), c.error) << answer.body;
    EXPECT_TRUE(body.contains("error_description") && body["error_description"].is_string());
  }
}

// A second use of a code fails and also withdraws what the first exchange issued: the access token
// then gets 401 and the refresh token gets 400.
TEST_F(OAuthTest, CodeIsSingleUseAndItsReuseWithdrawsTheTokens) {
  const Pkce pkce = make_pkce();
  const std::string code = query_of(server->authorize(authorize_url(pkce)).value()).at("code");
  const std::vector<std::pair<std::string, std::string>> exchange = {
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", REDIRECT},
      {"code_verifier", pkce.verifier},
      {"client_id", "windows-app"}};
  const HttpResponse first = token(exchange);
  ASSERT_EQ(first.status, 200);
  const std::string access = first.json().at("access_token");
  EXPECT_EQ(call("status", access).status, 200);

  const HttpResponse second = token(exchange);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.json().at("error"), "invalid_grant");
  EXPECT_EQ(call("status", access).status, 401);
  EXPECT_EQ(refresh(first.json().at("refresh_token")).status, 400);
}

// A failed exchange with a wrong verifier consumes the code, so the right verifier sent afterwards
// is refused as well.
TEST_F(OAuthTest, WrongVerifierUsesTheCodeUp) {
  const Pkce pkce = make_pkce();
  const std::string code = query_of(server->authorize(authorize_url(pkce)).value()).at("code");
  auto exchange = [&](const std::string& verifier) {
    return token({{"grant_type", "authorization_code"},
                  {"code", code},
                  {"redirect_uri", REDIRECT},
                  {"code_verifier", verifier},
                  {"client_id", "windows-app"}});
  };
  EXPECT_EQ(exchange(make_pkce().verifier).status, 400);
  EXPECT_EQ(exchange(pkce.verifier).status, 400);
}

// Without rotation, refresh answers carry no refresh_token, the same refresh token works
// repeatedly, and each refresh gives a new access token. Older access tokens stay valid, and the
// refresh token is bound to its tenant.
TEST_F(OAuthTest, RefreshWithoutRotationKeepsTheRefreshToken) {
  const Tokens tokens = sign_in();
  for (int round = 0; round < 2; ++round) {
    const HttpResponse answer = refresh(tokens.refresh);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json body = answer.json();
    EXPECT_FALSE(body.contains("refresh_token"));
    EXPECT_NE(body.at("access_token"), tokens.access);
    EXPECT_EQ(body.at("employee_id"), 101);
    EXPECT_EQ(call("status", body.at("access_token")).status, 200);
  }
  EXPECT_EQ(call("status", tokens.access).status, 200) << "earlier access tokens live on";
  const HttpResponse other_tenant = refresh(tokens.refresh, "piekarnia-zielona");
  EXPECT_EQ(other_tenant.json().at("error"), "invalid_grant");
}

// With rotation on, presenting a replaced refresh token fails and ends the whole chain: the new
// refresh token and every access token from the sign-in stop working.
TEST_F(OAuthTest, RotationDetectsReuseAndRevokesTheWholeSignIn) {
  // Replaces the server that SetUp started with one that rotates refresh tokens.
  start({.rotate_refresh_tokens = true});
  const Tokens tokens = sign_in();
  const HttpResponse rotated = refresh(tokens.refresh);
  ASSERT_EQ(rotated.status, 200);
  const std::string next = rotated.json().at("refresh_token");
  const std::string access = rotated.json().at("access_token");
  EXPECT_NE(next, tokens.refresh);
  EXPECT_EQ(call("status", access).status, 200);

  const HttpResponse reuse = refresh(tokens.refresh);
  EXPECT_EQ(reuse.status, 400);
  EXPECT_EQ(reuse.json().at("error"), "invalid_grant");
  EXPECT_EQ(refresh(next).status, 400) << "reuse ends the sign-in for both holders";
  EXPECT_EQ(call("status", access).status, 401);
  EXPECT_EQ(call("status", tokens.access).status, 401);
}

// freeze_time stops the server clock, so only advance_time moves it. With a 120 s lifetime the
// token works at 119 s and is refused at exactly 120 s.
TEST_F(OAuthTest, AccessTokensExpireByTheServerClock) {
  start({.access_token_lifetime = std::chrono::seconds(120)});
  server->freeze_time();
  const Tokens tokens = sign_in();
  EXPECT_EQ(tokens.answer.at("expires_in"), 120);
  server->advance_time(std::chrono::seconds(119));
  EXPECT_EQ(call("status", tokens.access).status, 200);
  server->advance_time(std::chrono::seconds(1));
  const HttpResponse expired = call("status", tokens.access);
  EXPECT_EQ(expired.status, 401);
  // An expired token is answered with a WWW-Authenticate header that names invalid_token.
  EXPECT_NE(expired.header("WWW-Authenticate")->find("invalid_token"), std::string::npos);
  const HttpResponse renewed = refresh(tokens.refresh);
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(call("status", renewed.json().at("access_token")).status, 200);
}

// Unknown tokens and tokens from another tenant are answered with 200 and change nothing. A
// missing token gives 400, a wrong client 401, and a missing tenant 400.
TEST_F(OAuthTest, RevocationFollowsRfc7009) {
  const Tokens tokens = sign_in();
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string tenant;
    long status;
    std::string error;
  };
  const Case malformed[] = {
      {{{"token", "unknown"}, {"token_type_hint", "refresh_token"}, {"client_id", "windows-app"}},
       "firma-demo",
       200,
       ""},
      {{{"token", tokens.refresh}, {"client_id", "windows-app"}}, "piekarnia-zielona", 200, ""},
      {{{"token_type_hint", "refresh_token"}, {"client_id", "windows-app"}},
       "firma-demo",
       400,
       "invalid_request"},
      {{{"token", tokens.refresh}, {"client_id", "other-app"}},
       "firma-demo",
       401,
       "invalid_client"},
      {{{"token", tokens.refresh}, {"client_id", "windows-app"}}, "", 400, "missing_tenant"},
  };
  for (const Case& c : malformed) {
    const HttpResponse answer = revoke(c.pairs, c.tenant);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.json().at("error"), c.error);
    }
  }
  // Confirms that the 200 answers above, for the unknown and cross-tenant tokens, revoked nothing.
  EXPECT_EQ(call("status", tokens.access).status, 200) << "nothing above revoked anything";

  // Revoking an access token leaves the sign-in; revoking the refresh token ends it.
  const HttpResponse fresh = refresh(tokens.refresh);
  // A second access token from the same sign-in shows that revoking an access token affects only
  // that one token.
  const std::string second_access = fresh.json().at("access_token");
  EXPECT_EQ(revoke({{"token", tokens.access},
                    {"token_type_hint", "access_token"},
                    {"client_id", "windows-app"}})
                .status,
            200);
  EXPECT_EQ(call("status", tokens.access).status, 401);
  EXPECT_EQ(call("status", second_access).status, 200);

  // Revoking the refresh token ends the sign-in: further refreshes fail, and second_access, issued
  // through it, stops working.
  EXPECT_EQ(revoke({{"token", tokens.refresh},
                    {"token_type_hint", "refresh_token"},
                    {"client_id", "windows-app"}})
                .status,
            200);
  EXPECT_EQ(refresh(tokens.refresh).json().at("error"), "invalid_grant");
  EXPECT_EQ(call("status", second_access).status, 401);
}

}  // namespace
}  // namespace kronvik::dev::test
