// The loopback redirect listener: what each request head is answered with, the result page,
// and the serve loop over real sockets with virtual time.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>

#include "log/log_capture.hpp"
#include "server/loopback.hpp"
#include "runtime/runtime.hpp"

namespace kronvik {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(LoopbackAnswers, StatusPageAndParametersPerRequestHead) {
  struct Case {
    std::string head;
    std::string status;
    std::string title;  // in <h1>
    std::optional<RedirectParams> redirect;
  };
  const std::string ok = "Zalogowano do Kronvik";
  const std::string failed = "Logowanie nie powiodło się";
  const Case cases[] = {
      {"GET /callback?code=a&state=s1&tenant_id=c HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", ok,
       RedirectParams{{"code", "a"}, {"state", "s1"}, {"tenant_id", "c"}}},
      {"GET /callback?state=X&state=s1&code=a+b%26c HTTP/1.1\r\n\r\n", "200 OK", ok,
       RedirectParams{{"state", "s1"}, {"code", "a b&c"}}},
      {"GET /callback?error=access_denied&state=s1", "200 OK", failed,
       RedirectParams{{"error", "access_denied"}, {"state", "s1"}}},
      // Not this sign-in's redirect: a failure page, and the wait goes on. The state is
      // checked before the error, so a bare error ends nothing.
      {"GET /callback HTTP/1.1\r\n\r\n", "400 Bad Request", failed, std::nullopt},
      {"GET /callback?error=access_denied HTTP/1.1\r\n\r\n", "400 Bad Request", failed,
       std::nullopt},
      {"GET /callback?code=a&state=s2&tenant_id=c HTTP/1.1\r\n\r\n", "400 Bad Request", failed,
       std::nullopt},
      {"GET /callback?code=a&state=s1&state=X HTTP/1.1\r\n\r\n", "400 Bad Request", failed,
       std::nullopt},
      {"GET /callback?code=a&state=s1x HTTP/1.1\r\n\r\n", "400 Bad Request", failed, std::nullopt},
      {"GET /callback?code=a&state= HTTP/1.1\r\n\r\n", "400 Bad Request", failed, std::nullopt},
      {"GET /callback?code=a&STATE=s1 HTTP/1.1\r\n\r\n", "400 Bad Request", failed, std::nullopt},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "404 Not Found", "Nie znaleziono", std::nullopt},
      {"GET /callback/?state=s1 HTTP/1.1\r\n\r\n", "404 Not Found", "Nie znaleziono", std::nullopt},
      {"GET /Callback?state=s1 HTTP/1.1\r\n\r\n", "404 Not Found", "Nie znaleziono", std::nullopt},
      {"GET  HTTP/1.1\r\n\r\n", "404 Not Found", "Nie znaleziono", std::nullopt},
      {"POST /callback?state=s1 HTTP/1.1\r\n\r\n", "400 Bad Request", "Nieprawidłowe żądanie",
       std::nullopt},
      {"get /callback HTTP/1.1\r\n\r\n", "400 Bad Request", "Nieprawidłowe żądanie", std::nullopt},
      {"GET\r\n\r\n", "400 Bad Request", "Nieprawidłowe żądanie", std::nullopt},
      {"GET\t/callback HTTP/1.1\r\n\r\n", "400 Bad Request", "Nieprawidłowe żądanie", std::nullopt},
      {"", "400 Bad Request", "Nieprawidłowe żądanie", std::nullopt},
  };
  for (const auto& c : cases) {
    const LoopbackAnswer answer = answer_request_head(c.head, "/callback", "s1");
    EXPECT_EQ(answer.status, c.status) << c.head;
    EXPECT_NE(answer.page.find("<h1>" + c.title + "</h1>"), std::string::npos) << c.head;
    EXPECT_EQ(answer.redirect, c.redirect) << c.head;
  }
}

TEST(LoopbackAnswers, AnotherStateGetsItsOwnTextAndALineWithoutValues) {
  log::Capture capture(log::Level::Debug);
  const auto answer = answer_request_head(
      "GET /callback?error=access_denied&state=theirs HTTP/1.1\r\n\r\n", "/callback", "ours");
  EXPECT_NE(answer.page.find("<p>Odpowiedź z przeglądarki nie pasuje do tego logowania. Wróć do "
                             "aplikacji Kronvik i spróbuj ponownie.</p>"),
            std::string::npos)
      << answer.page;
  EXPECT_EQ(answer.page.find("Odmówiono"), std::string::npos);  // not the error's text
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::Warn);
  EXPECT_EQ(capture.records()[0].target, LOOPBACK_TARGET);
  EXPECT_EQ(capture.records()[0].message,
            "loopback: zignorowano przekierowanie z niezgodnym state");
}

TEST(LoopbackAnswers, ErrorPageShowsTheFixedTextNeverTheRequestsValue) {
  const auto answer = answer_request_head(
      "GET /callback?error=%3Cscript%3E&error_description=%3Cb%3Ex&state=s1 HTTP/1.1\r\n\r\n",
      "/callback", "s1");
  EXPECT_EQ(answer.status, "200 OK");
  EXPECT_EQ(answer.page.find("<script>"), std::string::npos);
  EXPECT_EQ(answer.page.find("<b>"), std::string::npos);
  EXPECT_NE(answer.page.find("<p>Spróbuj ponownie. Jeśli problem się powtarza, skontaktuj się z "
                             "administratorem. Wróć do aplikacji Kronvik i spróbuj ponownie.</p>"),
            std::string::npos);
  EXPECT_NE(answer.page.find(R"(fill="#c62828")"), std::string::npos);
  EXPECT_NE(answer.page.find(R"(d="M8 8l8 8M16 8l-8 8")"), std::string::npos);
}

TEST(LoopbackAnswers, DebugLineShowsThePathNeverTheQuery) {
  log::Capture capture(log::Level::Debug);
  answer_request_head("GET /other?code=abc HTTP/1.1\r\n\r\n", "/callback", "s1");
  answer_request_head("PUT /callback HTTP/1.1\r\n\r\n", "/callback", "s1");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"loopback: zignorowano GET /other",
                                                          "loopback: zignorowano nieprawidłowe żądanie"}));
}

TEST(ResultPage, EscapesTitleAndMessageEverywhere) {
  EXPECT_EQ(loopback::xml_escape(R"(a & <b> "c" 'd' &amp;)"),
            "a &amp; &lt;b&gt; &quot;c&quot; 'd' &amp;amp;");
  const std::string page = render_result_page(true, "T<&>", "M\"'");
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"pl\">"));
  EXPECT_NE(page.find("<title>T&lt;&amp;&gt; – Kronvik</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>T&lt;&amp;&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>M&quot;'</p>"), std::string::npos);
  EXPECT_NE(page.find(R"(fill="#2e7d32")"), std::string::npos);
  EXPECT_NE(page.find(R"(d="M7 12.5l3.2 3.2L17 9")"), std::string::npos);
  EXPECT_EQ(page.find('{'), page.find("{ margin: 0"));  // no placeholder left
  EXPECT_EQ(page.find("{TITLE}"), std::string::npos);

  const std::string answer = format_http_answer("404 Not Found", "żółw");
  EXPECT_EQ(answer,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 7\r\nConnection: close\r\n\r\nżółw");
}

// A browser stand-in: one connection, the bytes, then everything the listener sends back.
struct Browser {
  asio::io_context io;
  tcp::socket socket{io};
  explicit Browser(std::uint16_t port) { socket.connect({asio::ip::address_v4::loopback(), port}); }
  // From an IPv6 socket to ::ffff:127.0.0.1, as dual-stack clients and local forwarders do.
  struct FromIpv6 {};
  Browser(std::uint16_t port, FromIpv6) {
    socket.open(tcp::v6());
    socket.set_option(asio::ip::v6_only(false));
    socket.connect(
        {asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4::loopback()), port});
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  void finish_sending() { socket.shutdown(tcp::socket::shutdown_send); }
  // Everything up to the listener's close, or what came within `timeout` (real time), so a
  // listener that never answers fails the test instead of hanging it.
  std::string answer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd poll_fd{socket.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) != 1) return out;
      char buffer[4096];
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) return out;
      out.append(buffer, n);
    }
  }
  // The listener closed the connection without an answer within the (real) time.
  bool dropped_within(std::chrono::milliseconds timeout) {
    pollfd poll_fd{socket.native_handle(), POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(timeout.count())) != 1) return false;
    return answer().empty();
  }
};

// The look-up of who is at the other end, answering what the test says, and recording what it
// was asked.
class FakePeerOwner final : public platform::LoopbackPeerOwner {
 public:
  std::expected<std::uint32_t, std::string> owner(const platform::TcpEndpoint& local,
                                                  const platform::TcpEndpoint& peer) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(local, peer);
    return answer_;
  }
  void answer(std::expected<std::uint32_t, std::string> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<std::pair<platform::TcpEndpoint, platform::TcpEndpoint>> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::expected<std::uint32_t, std::string> answer_ = platform::current_user_id();
  std::vector<std::pair<platform::TcpEndpoint, platform::TcpEndpoint>> asked_;
};

class ServeLoop : public ::testing::Test {
 private:
  // Ahead of the runtime, so that it outlives it: a loop still waiting after a failed test is
  // destroyed with the runtime, which breaks its promise and lets this thread end.
  std::future<std::expected<RedirectParams, std::string>> served_;

 protected:
  rt::ManualTime time;
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 1, .time = &time}};
  LoopbackListener listener = [this] {
    auto bound = bind_loopback_listener(runtime.executor(), 0, "/callback");
    EXPECT_TRUE(bound) << bound.error();
    return std::move(*bound);
  }();
  std::future<std::expected<RedirectParams, std::string>>& serve() {
    served_ = std::async(std::launch::async, [this] {
      return runtime.block_until_done(serve_redirect(listener, "/callback", "s1", time, *owners));
    });
    return served_;
  }
  // Who is at the other end: the system's own answer unless a test says otherwise.
  platform::LoopbackPeerOwner* owners = &platform::system_loopback_peer_owner();
  // What the loop gave, once it has ended (within a generous real time).
  std::expected<RedirectParams, std::string> outcome() {
    if (served_.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(std::string("the loop still waits"));
    return served_.get();
  }
  // A loop still waiting after a failed test must not hang it: its connections are closed by
  // now, so once the read limits have run out it waits for a connection, and the runtime
  // takes it down.
  ~ServeLoop() override {
    for (int i = 0; i < 100 && served_.valid() &&
                    served_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
         ++i) {
      time.advance(LOOPBACK_READ_TIMEOUT);
    }
    runtime.shutdown();
  }
};

TEST_F(ServeLoop, ListensOnLoopbackOnlyAndNamesItsPort) {
  EXPECT_EQ(listener.acceptor.local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_NE(listener.port, 0);
  EXPECT_EQ(listener.redirect_uri,
            "http://127.0.0.1:" + std::to_string(listener.port) + "/callback");

  auto taken = bind_loopback_listener(runtime.executor(), listener.port, "/callback");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("in use"), std::string::npos) << taken.error();
}

TEST_F(ServeLoop, WrongRequestsAreAnsweredAndTheWaitGoesOn) {
  auto& result = serve();
  Browser post(listener.port);
  post.send("POST /callback HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(post.answer().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  Browser favicon(listener.port);
  favicon.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(favicon.answer().starts_with("HTTP/1.1 404 Not Found\r\n"));
  // Redirects that are not this sign-in's: another state, or an error without any.
  for (const char* query : {"code=c0&state=other&tenant_id=t0", "error=access_denied"}) {
    Browser stray(listener.port);
    stray.send(std::string("GET /callback?") + query + " HTTP/1.1\r\n\r\n");
    const std::string answer = stray.answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("nie pasuje do tego logowania"), std::string::npos);
  }
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  Browser redirect(listener.port);
  redirect.send("GET /callback?code=c1&state=s1&tenant_id=t1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string answer = redirect.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Zalogowano do Kronvik"), std::string::npos);
  auto params = outcome();
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(*params, (RedirectParams{{"code", "c1"}, {"state", "s1"}, {"tenant_id", "t1"}}));
}

// Virtual time stands still here: a redirect served behind idle connections would wait for
// their five seconds forever, so it is served at all only when nothing holds it back.
TEST_F(ServeLoop, IdleConnectionsDoNotHoldBackTheRedirect) {
  auto& result = serve();
  constexpr std::size_t IDLE = 10;
  std::vector<std::unique_ptr<Browser>> idle;
  for (std::size_t i = 0; i < IDLE; ++i) idle.push_back(std::make_unique<Browser>(listener.port));
  EXPECT_TRUE(time.wait_for_pending(IDLE)) << "each connection waits for its head on its own";

  Browser real(listener.port);
  real.send("GET /callback?code=x&state=s1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the redirect waited behind the idle connections";
  EXPECT_TRUE(real.answer().starts_with("HTTP/1.1 200 OK\r\n"));
  auto params = outcome();
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(params->at("code"), "x");
  // The wait has ended: whatever was still open is closed without an answer.
  for (auto& browser : idle) EXPECT_TRUE(browser->dropped_within(std::chrono::seconds(10)));
}

TEST_F(ServeLoop, EachConnectionHasFiveSecondsOfItsOwn) {
  serve();
  Browser first(listener.port);
  ASSERT_TRUE(time.wait_for_pending(1));
  time.advance(std::chrono::seconds(3));
  Browser second(listener.port);
  EXPECT_TRUE(time.wait_for_pending(2)) << "the second one waits for the first";

  time.advance(LOOPBACK_READ_TIMEOUT - std::chrono::seconds(3) - std::chrono::milliseconds(1));
  EXPECT_FALSE(first.dropped_within(std::chrono::milliseconds(50)));
  time.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(first.dropped_within(std::chrono::seconds(10)));  // its five seconds are up

  // Three seconds of the second one's are gone, two are left.
  second.send("GET /callback?code=y&state=s1 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(second.answer().starts_with("HTTP/1.1 200 OK\r\n"));
  auto params = outcome();
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(params->at("code"), "y");
}

TEST_F(ServeLoop, AtTheCapTheConnectionWaitingLongestMakesRoom) {
  serve();
  std::vector<std::unique_ptr<Browser>> idle;
  for (std::size_t i = 0; i < LOOPBACK_MAX_CONNECTIONS; ++i)
    idle.push_back(std::make_unique<Browser>(listener.port));
  EXPECT_TRUE(time.wait_for_pending(LOOPBACK_MAX_CONNECTIONS));
  EXPECT_FALSE(idle[0]->dropped_within(std::chrono::milliseconds(50)));

  Browser real(listener.port);
  EXPECT_TRUE(idle[0]->dropped_within(std::chrono::seconds(10)));
  EXPECT_FALSE(idle[1]->dropped_within(std::chrono::milliseconds(50)));
  real.send("GET /callback?code=z&state=s1 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(real.answer().starts_with("HTTP/1.1 200 OK\r\n"));
  auto params = outcome();
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(params->at("code"), "z");
}

// The system's look-up finds the user's own dual-stack client too, which the kernel lists as an
// IPv6 socket although this end sees 127.0.0.1.
TEST_F(ServeLoop, TheUsersOwnClientOnAnIpv6SocketIsHeard) {
  serve();
  Browser browser(listener.port, Browser::FromIpv6{});
  browser.send("GET /callback?code=v6&state=s1 HTTP/1.1\r\n\r\n");
  const std::string answer = browser.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  auto params = outcome();
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(params->at("code"), "v6");
}

TEST_F(ServeLoop, APeerThatStopsSendingWithoutABlankLineIsStillServed) {
  serve();
  Browser browser(listener.port);
  browser.send("GET /callback?error=access_denied&state=s1");
  browser.finish_sending();
  const std::string answer = browser.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(answer.find("<p>Odmówiono dostępu na ekranie zgody."), std::string::npos);
  auto params = outcome();
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(*params, (RedirectParams{{"error", "access_denied"}, {"state", "s1"}}));
}

// Another user of the machine can connect to 127.0.0.1 too. A connection whose other end is not
// this user's, or whose owner cannot be told, is closed before anything of it is read, with a
// line that names the uid but nothing it sent; the wait goes on for the user's own browser.
TEST_F(ServeLoop, OnlyConnectionsOfTheUsersOwnProcessesAreRead) {
  const std::uint32_t other = platform::current_user_id() == 65534 ? 65533 : 65534;
  struct Case {
    std::expected<std::uint32_t, std::string> owner;
    std::string line;
  };
  const Case refused[] = {
      {other, "loopback: odrzucono połączenie innego użytkownika uid=" + std::to_string(other)},
      {std::unexpected(std::string("sock_diag: no such socket")),
       "loopback: odrzucono połączenie, nie można ustalić właściciela: sock_diag: no such socket"},
  };
  FakePeerOwner fake;
  owners = &fake;
  log::Capture capture(log::Level::Debug);
  auto& result = serve();
  for (const Case& c : refused) {
    fake.answer(c.owner);
    Browser theirs(listener.port);
    theirs.send("GET /callback?code=theirs&state=s1&tenant_id=t9 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(theirs.dropped_within(std::chrono::seconds(10))) << c.line;
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << c.line;
    EXPECT_TRUE(capture.contains(c.line)) << c.line;
  }
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, log::Level::Warn);
    EXPECT_EQ(record.target, LOOPBACK_TARGET);
    EXPECT_EQ(record.message.find("theirs"), std::string::npos) << record.message;
  }

  fake.answer(platform::current_user_id());
  Browser own(listener.port);
  own.send("GET /callback?code=ours&state=s1&tenant_id=t1 HTTP/1.1\r\n\r\n");
  const auto own_end = own.socket.local_endpoint();
  EXPECT_TRUE(own.answer().starts_with("HTTP/1.1 200 OK\r\n"));
  auto params = outcome();
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(params->at("code"), "ours");

  // Asked about the exact pair: the listener's end, then the browser's.
  const auto asked = fake.asked();
  ASSERT_EQ(asked.size(), 3u);
  const platform::TcpEndpoint loopback_end{{127, 0, 0, 1}, listener.port};
  EXPECT_EQ(asked.back().first, loopback_end);
  EXPECT_EQ(asked.back().second,
            (platform::TcpEndpoint{own_end.address().to_v4().to_bytes(), own_end.port()}));
}

}  // namespace
}  // namespace kronvik
