#pragma once
// The world of the end-to-end tests: the in-process dev server (auto-approving sign-ins), the
// real runtime with virtual time, HTTPS client, data protection and session file in a
// temporary folder, and a plain fetch for playing the browser.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kronvik/dev_server.hpp"
#include "log/log_capture.hpp"
#include "server/session.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "runtime/runtime.hpp"
#include "support/kept_log.hpp"
#include "support/time_limits.hpp"

namespace kronvik::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  explicit TempDir(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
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
inline Fetched fetch(const std::string& url, const fs::path& ca_file, const char* method = "GET") {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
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

class DevServerTest : public ::testing::Test {
 public:
  // `dir_prefix` names the temporary folder; `initial` is the session the manager starts with.
  explicit DevServerTest(std::string_view dir_prefix, Session initial = {}) : dir(dir_prefix) {
    dev::DevServerOptions options;
    options.auto_approve = true;
    options.ca_file = dir.path / "ca.pem";
    auto started = dev::DevServer::start(options);
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    auto built = http::Client::build(runtime, {.timeout = FIXTURE_CLIENT_LIMIT,
                                               .ca_file = server->ca_file().string()});
    if (!built) throw std::runtime_error(built.error());
    client = *built;
    config.base_url = server->base_url();
    manager =
        std::make_shared<SessionManager>(config, client, runtime, *protection,
                                         dir.path / "data" / "session.bin", std::move(initial));
  }

  Session session() {
    return runtime.block_until_done([](SessionManager& m) -> boost::asio::awaitable<Session> {
      auto locked = co_await m.session.lock();
      co_return *locked;
    }(*manager));
  }

  std::vector<dev::JournalEntry> journal(dev::Endpoint endpoint) const {
    std::vector<dev::JournalEntry> out;
    for (auto& e : server->journal())
      if (e.endpoint == endpoint) out.push_back(e);
    return out;
  }

  fs::path session_file() const { return manager->session_path; }

  KeptLog kept_log;  // first in, last out: sees every record of the test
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
};

}  // namespace kronvik::testing
