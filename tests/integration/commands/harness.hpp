#pragma once
// The page's commands end to end: calls made through the headless shell's bridge exactly as
// the page makes them, the real runtime, HTTPS client, session file and loopback listener,
// and the dev server in-process. The browser is the test itself: the shell records the URL it
// was asked to open, and the test fetches it (auto-approve) and follows the redirect to the
// loopback listener.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kronvik/app_state.hpp"
#include "kronvik/commands.hpp"
#include "kronvik/dev_server.hpp"
#include "kronvik/log_capture.hpp"
#include "kronvik/session.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_shell.hpp"

namespace kronvik::testing {

namespace fs = std::filesystem;
using shell::Answer;
using shell::Json;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kronvik-commands-it-XXXXXX").string();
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

// One GET without following redirects.
inline Fetched fetch(const std::string& url, const fs::path& ca_file) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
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

// The page's view of an answer: the value's JSON text, or "rejected: " and the rejection's.
inline std::string text_of(const Answer& answer) {
  if (answer) return answer->dump();
  return "rejected: " + answer.error().value.dump();
}

class CommandsTest : public ::testing::Test {
 public:
  explicit CommandsTest(Session initial = {}) {
    // The start entry (autostart settings) lives under the config folder.
    ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    dev::DevServerOptions options;
    options.auto_approve = true;
    options.ca_file = dir.path / "ca.pem";
    auto started = dev::DevServer::start(options);
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    auto built = http::Client::build(runtime, {.timeout = std::chrono::milliseconds(1500),
                                               .ca_file = server->ca_file().string()});
    if (!built) throw std::runtime_error(built.error());
    client = *built;
    config.base_url = server->base_url();
    manager =
        std::make_shared<SessionManager>(config, client, runtime, *protection,
                                         dir.path / "data" / "session.bin", std::move(initial));
    state = std::make_shared<AppState>(config, client, manager, AutoClockInGate{});
    shell::Hooks hooks;
    hooks.invoke_handler = invoke_handler;
    shell.set_hooks(std::move(hooks));
    shell.start();
    shell.manage_state(state);
  }

  ~CommandsTest() override {
    // Tasks hold references into the fixture: stop them first.
    runtime.shutdown();
  }

  Answer call(const std::string& name, Json args = Json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return shell.call_and_wait(name, std::move(args), timeout);
  }

  // The n-th URL the shell was asked to open (1-based), once it was.
  std::string opened_url(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shell.opened_urls().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto urls = shell.opened_urls();
    if (urls.size() < n) return {};
    return urls[n - 1];
  }

  // The browser: the authorize page approves at once and sends it to the loopback listener,
  // whose result page it shows.
  Fetched follow(const std::string& authorize_url) {
    const Fetched authorize = fetch(authorize_url, server->ca_file());
    if (authorize.location.empty()) return authorize;
    return fetch(authorize.location, {});
  }

  // The login command with the browser following its authorize URL.
  Answer sign_in() {
    const std::size_t opened = shell.opened_urls().size();
    auto answer = shell.call("login");
    const std::string url = opened_url(opened + 1);
    if (url.empty()) return std::unexpected(shell::Rejection::text("the browser was not opened"));
    last_page = follow(url);
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return std::unexpected(shell::Rejection::text("login did not answer"));
    }
    return answer.get();
  }

  Session session() {
    return runtime.block_until_done([](SessionManager& m) -> boost::asio::awaitable<Session> {
      auto locked = co_await m.session.lock();
      co_return *locked;
    }(*manager));
  }

  AutoClockInGate gate() {
    std::lock_guard lock(state->auto_clock_in_gate.mutex);
    return state->auto_clock_in_gate.gate;
  }

  std::vector<dev::JournalEntry> journal(dev::Endpoint endpoint) const {
    std::vector<dev::JournalEntry> out;
    for (auto& e : server->journal())
      if (e.endpoint == endpoint) out.push_back(e);
    return out;
  }

  std::size_t count_containing(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& message : capture.messages())
      if (message.find(text) != std::string::npos) ++n;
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
  std::shared_ptr<AppState> state;
  shell::headless::HeadlessShell shell;
  Fetched last_page;
};

}  // namespace kronvik::testing
