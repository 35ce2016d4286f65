#pragma once
// The server client against the in-process dev server: the real HTTPS client, runtime (with
// virtual time for the client's timers and token expiry), session file and loopback listener,
// and a fake browser that opens the authorize URL and follows the redirect to the listener.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/api.hpp"
#include "server/oauth.hpp"
#include "support/dev_server_world.hpp"

namespace kronvik::testing {

// The default browser as the sign-in sees it.
class FakeBrowser : public platform::Opener {
 public:
  enum class Mode { Follow, Ignore, Fail };
  explicit FakeBrowser(std::filesystem::path ca_file) : ca_file_(std::move(ca_file)) {}
  ~FakeBrowser() override { join(); }

  Mode mode = Mode::Follow;
  // Run against the listener's origin (e.g. "http://127.0.0.1:PORT") before the redirect.
  std::function<void(const std::string& origin)> before_redirect;

  std::expected<void, std::string> open_url(std::string_view url) override {
    opened_urls.push_back(std::string(url));
    if (mode == Mode::Fail) return std::unexpected(std::string("brak przeglądarki"));
    if (mode == Mode::Ignore) return {};
    join();  // an earlier sign-in's visit
    worker_ = std::thread([this, url = std::string(url)] {
      const Fetched authorize = fetch(url, ca_file_);
      if (authorize.location.empty()) {
        std::lock_guard lock(mutex_);
        page_ = {authorize.status, {}, authorize.body, "no redirect: " + authorize.error};
        return;
      }
      if (before_redirect) {
        const auto slash = authorize.location.find('/', std::string("http://").size());
        before_redirect(authorize.location.substr(0, slash));
      }
      Fetched redirect = fetch(authorize.location, {});
      std::lock_guard lock(mutex_);
      redirect_url_ = authorize.location;
      page_ = std::move(redirect);
    });
    return {};
  }

  void join() {
    if (worker_.joinable()) worker_.join();
  }
  // What the browser showed after the redirect.
  Fetched page() {
    join();
    std::lock_guard lock(mutex_);
    return page_;
  }
  std::string redirect_url() {
    join();
    std::lock_guard lock(mutex_);
    return redirect_url_;
  }

  std::vector<std::string> opened_urls;

 private:
  std::filesystem::path ca_file_;
  std::thread worker_;
  std::mutex mutex_;
  Fetched page_;
  std::string redirect_url_;
};

// A plain GET of url.
inline http::Request get(std::string url) {
  http::Request request;
  request.url = std::move(url);
  return request;
}

class ServerClientTest : public DevServerTest {
 public:
  ServerClientTest() : DevServerTest("kronvik-server-it-") {}

  // Every test: nothing the server issued may reach the log.
  void TearDown() override {
    browser.join();
    const auto messages = capture.messages();
    for (const auto& secret : server->issued_secrets()) {
      for (const auto& message : messages) {
        EXPECT_EQ(message.find(secret.value), std::string::npos)
            << secret.label << " leaked into: " << message;
      }
    }
  }

  // A sign-in whose cancel signal is never sent (its sender stays alive).
  Result<LoginResult> sign_in() {
    auto [sender, receiver] = rt::one_shot();
    cancel_sender = std::move(sender);
    return runtime.block_until_done(oauth_login(*manager, hooks(), std::move(receiver)));
  }

  // Signs in and stores the answer as the login command does.
  void signed_in() {
    auto login = sign_in();
    ASSERT_TRUE(login) << app_error_message(login.error());
    runtime.block_until_done([](SessionManager& m, LoginResult r) -> boost::asio::awaitable<void> {
      auto locked = co_await m.session.lock();
      co_await begin_session(m, *locked, r.tenant_id, r.token);
    }(*manager, std::move(*login)));
  }

  LoginHooks hooks() {
    return LoginHooks{browser, [this]() -> std::expected<void, std::string> {
                        ++redirect_notices;
                        return {};
                      }};
  }

  Result<ClockInState> call(http::Method method, std::string path,
                            std::optional<std::vector<form::Pair>> form = std::nullopt) {
    return runtime.block_until_done(
        api_request(ApiRequest(config, *client, *manager, method, std::move(path), std::move(form))));
  }
  Result<ClockInState> status() { return call(http::Method::Get, "api/ext/clockin/status"); }

  template <class F>
  void edit_session(F change) {
    runtime.block_until_done([](SessionManager& m, F f) -> boost::asio::awaitable<void> {
      auto locked = co_await m.session.lock();
      f(*locked);
    }(*manager, std::move(change)));
  }

  std::size_t refreshes() const {
    std::size_t n = 0;
    for (auto& e : server->journal())
      if (e.endpoint == dev::Endpoint::token && e.form_value("grant_type") == "refresh_token") ++n;
    return n;
  }

  FakeBrowser browser{dir.path / "ca.pem"};
  std::atomic<int> redirect_notices{0};
  rt::OneShotSender<> cancel_sender;
};

}  // namespace kronvik::testing
