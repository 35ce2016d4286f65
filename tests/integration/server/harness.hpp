#pragma once
// The server client against the in-process dev server: the real HTTPS client, runtime (with
// virtual time for the client's timers and token expiry), session file and loopback listener,
// and a fake browser that opens the authorize URL and follows the redirect to the listener.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kronvik/api.hpp"
#include "kronvik/dev_server.hpp"
#include "kronvik/log_capture.hpp"
#include "kronvik/oauth.hpp"
#include "kronvik/session.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "runtime/runtime.hpp"

namespace kronvik::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kronvik-server-it-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

struct Fetched {
  long status = 0;
  std::string location;
  std::string body;
  std::string error;
};

// One plain GET (or another method) without following redirects.
inline Fetched fetch(const std::string& url, const std::filesystem::path& ca_file,
                     const char* method = "GET") {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t size, std::size_t count, void* user) {
                     static_cast<std::string*>(user)->append(data, size * count);
                     return size * count;
                   });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  if (location != nullptr) out.location = location;
  curl_easy_cleanup(curl);
  return out;
}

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

class ServerClientTest : public ::testing::Test {
 public:
  ServerClientTest() {
    dev::DevServerOptions options;
    options.auto_approve = true;
    options.ca_file = dir.path / "ca.pem";
    auto started = dev::DevServer::start(options);
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    auto built = http::Client::build(
        runtime, {.timeout = std::chrono::milliseconds(1500), .ca_file = server->ca_file().string()});
    if (!built) throw std::runtime_error(built.error());
    client = *built;
    config.base_url = server->base_url();
    manager = std::make_shared<SessionManager>(config, client, runtime, *protection,
                                               dir.path / "data" / "session.bin", Session{});
  }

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

  Session session() {
    return runtime.block_until_done([](SessionManager& m) -> boost::asio::awaitable<Session> {
      auto locked = co_await m.session.lock();
      co_return *locked;
    }(*manager));
  }
  template <class F>
  void edit_session(F change) {
    runtime.block_until_done([](SessionManager& m, F f) -> boost::asio::awaitable<void> {
      auto locked = co_await m.session.lock();
      f(*locked);
    }(*manager, std::move(change)));
  }

  std::vector<dev::JournalEntry> journal(dev::Endpoint endpoint) const {
    std::vector<dev::JournalEntry> out;
    for (auto& e : server->journal())
      if (e.endpoint == endpoint) out.push_back(e);
    return out;
  }
  std::size_t refreshes() const {
    std::size_t n = 0;
    for (auto& e : server->journal())
      if (e.endpoint == dev::Endpoint::token && e.form_value("grant_type") == "refresh_token") ++n;
    return n;
  }

  fs::path session_file() const { return manager->session_path; }

  log::Capture capture{log::Level::Trace};
  TempDir dir;
  std::unique_ptr<dev::DevServer> server;
  rt::ManualTime time;
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 4, .blocking_threads = 8, .time = &time}};
  std::shared_ptr<http::Client> client;
  std::unique_ptr<platform::DataProtection> protection = platform::make_linux_data_protection(
      {.use_secret_service = false, .key_file = dir.path / "config" / "session.key"});
  OAuthConfig config;
  std::shared_ptr<SessionManager> manager;
  FakeBrowser browser{dir.path / "ca.pem"};
  std::atomic<int> redirect_notices{0};
  rt::OneShotSender<> cancel_sender;
};

}  // namespace kronvik::testing
