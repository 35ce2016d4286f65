// The loopback redirect listener: what each request head is answered with, the result page,
// and the serve loop over real sockets with virtual time.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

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
  const Case cases[] = {
      {"GET /callback?code=a&state=b&tenant_id=c HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", ok,
       RedirectParams{{"code", "a"}, {"state", "b"}, {"tenant_id", "c"}}},
      {"GET /callback HTTP/1.1\r\n\r\n", "200 OK", ok, RedirectParams{}},
      {"GET /callback?state=X&state=Y&code=a+b%26c HTTP/1.1\r\n\r\n", "200 OK", ok,
       RedirectParams{{"state", "Y"}, {"code", "a b&c"}}},
      {"GET /callback?error=access_denied", "200 OK", "Logowanie nie powiodło się",
       RedirectParams{{"error", "access_denied"}}},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "404 Not Found", "Nie znaleziono", std::nullopt},
      {"GET /callback/?code=a HTTP/1.1\r\n\r\n", "404 Not Found", "Nie znaleziono", std::nullopt},
      {"GET /Callback?code=a HTTP/1.1\r\n\r\n", "404 Not Found", "Nie znaleziono", std::nullopt},
      {"GET  HTTP/1.1\r\n\r\n", "404 Not Found", "Nie znaleziono", std::nullopt},
      {"POST /callback HTTP/1.1\r\n\r\n", "400 Bad Request", "Nieprawidłowe żądanie", std::nullopt},
      {"get /callback HTTP/1.1\r\n\r\n", "400 Bad Request", "Nieprawidłowe żądanie", std::nullopt},
      {"GET\r\n\r\n", "400 Bad Request", "Nieprawidłowe żądanie", std::nullopt},
      {"GET\t/callback HTTP/1.1\r\n\r\n", "400 Bad Request", "Nieprawidłowe żądanie", std::nullopt},
      {"", "400 Bad Request", "Nieprawidłowe żądanie", std::nullopt},
  };
  for (const auto& c : cases) {
    const LoopbackAnswer answer = answer_request_head(c.head, "/callback");
    EXPECT_EQ(answer.status, c.status) << c.head;
    EXPECT_NE(answer.page.find("<h1>" + c.title + "</h1>"), std::string::npos) << c.head;
    EXPECT_EQ(answer.redirect, c.redirect) << c.head;
  }
}

TEST(LoopbackAnswers, ErrorPageShowsTheFixedTextNeverTheRequestsValue) {
  const auto answer = answer_request_head(
      "GET /callback?error=%3Cscript%3E&error_description=%3Cb%3Ex HTTP/1.1\r\n\r\n", "/callback");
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
  answer_request_head("GET /other?code=abc HTTP/1.1\r\n\r\n", "/callback");
  answer_request_head("PUT /callback HTTP/1.1\r\n\r\n", "/callback");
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
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  void finish_sending() { socket.shutdown(tcp::socket::shutdown_send); }
  std::string answer() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
  }
};

class ServeLoop : public ::testing::Test {
 protected:
  rt::ManualTime time;
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 1, .time = &time}};
  LoopbackListener listener = [this] {
    auto bound = bind_loopback_listener(runtime.executor(), 0, "/callback");
    EXPECT_TRUE(bound) << bound.error();
    return std::move(*bound);
  }();
  std::future<std::expected<RedirectParams, std::string>> serve() {
    return std::async(std::launch::async, [this] {
      return runtime.block_until_done(serve_redirect(listener, "/callback", time));
    });
  }
};

TEST_F(ServeLoop, ListensOnLoopbackOnlyAndNamesItsPort) {
  EXPECT_EQ(listener.acceptor.local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_NE(listener.port, 0);
  EXPECT_EQ(listener.redirect_uri, "http://127.0.0.1:" + std::to_string(listener.port) + "/callback");

  auto taken = bind_loopback_listener(runtime.executor(), listener.port, "/callback");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("in use"), std::string::npos) << taken.error();
}

TEST_F(ServeLoop, WrongRequestsAreAnsweredAndTheWaitGoesOn) {
  auto result = serve();
  Browser post(listener.port);
  post.send("POST /callback HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(post.answer().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  Browser favicon(listener.port);
  favicon.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(favicon.answer().starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  Browser redirect(listener.port);
  redirect.send("GET /callback?code=c1&state=s1&tenant_id=t1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string answer = redirect.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Zalogowano do Kronvik"), std::string::npos);
  auto params = result.get();
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(*params, (RedirectParams{{"code", "c1"}, {"state", "s1"}, {"tenant_id", "t1"}}));
}

TEST_F(ServeLoop, AnIdleConnectionIsDroppedAfterFiveSecondsThenTheNextIsServed) {
  auto result = serve();
  Browser idle(listener.port);
  ASSERT_TRUE(time.wait_for_pending(1));  // the listener waits on the idle connection
  Browser real(listener.port);
  real.send("GET /callback?code=x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  time.advance(LOOPBACK_READ_TIMEOUT - std::chrono::milliseconds(1));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  time.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(idle.answer(), "");  // closed without an answer
  EXPECT_TRUE(real.answer().starts_with("HTTP/1.1 200 OK\r\n"));
  auto params = result.get();
  ASSERT_TRUE(params);
  EXPECT_EQ(params->at("code"), "x");
}

TEST_F(ServeLoop, APeerThatStopsSendingWithoutABlankLineIsStillServed) {
  auto result = serve();
  Browser browser(listener.port);
  browser.send("GET /callback?error=access_denied");
  browser.finish_sending();
  const std::string answer = browser.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(answer.find("<p>Odmówiono dostępu na ekranie zgody."), std::string::npos);
  auto params = result.get();
  ASSERT_TRUE(params);
  EXPECT_EQ(*params, (RedirectParams{{"error", "access_denied"}}));
}

}  // namespace
}  // namespace kronvik
