// The attendance call (token step under the session lock, request on the blocking pool,
// JSON reading, log lines) beside a bare libcurl GET of the same endpoint on a kept-alive
// connection, both against the in-process dev server. Prints the ratio of the medians.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "kronvik/api.hpp"
#include "kronvik/dev_server.hpp"
#include "kronvik/oauth.hpp"
#include "kronvik/session.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kronvik;

std::size_t append(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Approves at the server and visits the loopback listener, as a browser would.
class ApprovingBrowser : public platform::Opener {
 public:
  explicit ApprovingBrowser(dev::DevServer& server) : server_(server) {}
  ~ApprovingBrowser() override {
    if (visit_.joinable()) visit_.join();
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    auto redirect = server_.authorize(url);
    if (!redirect) return std::unexpected(redirect.error());
    visit_ = std::thread([target = *redirect] {
      std::string body;
      CURL* curl = curl_easy_init();
      curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      curl_easy_perform(curl);
      curl_easy_cleanup(curl);
    });
    return {};
  }

 private:
  dev::DevServer& server_;
  std::thread visit_;
};

struct World {
  fs::path dir;
  std::unique_ptr<dev::DevServer> server;
  rt::Runtime runtime{rt::RuntimeOptions{.name = "bench"}};
  std::shared_ptr<http::Client> client;
  std::unique_ptr<platform::DataProtection> protection;
  OAuthConfig config;
  std::shared_ptr<SessionManager> manager;
  std::string access_token;
  std::string tenant;

  World() {
    std::string pattern = (fs::temp_directory_path() / "kronvik-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    dev::DevServerOptions options;
    options.ca_file = dir / "ca.pem";
    server = std::move(*dev::DevServer::start(options));
    client = *http::Client::build(runtime, {.ca_file = server->ca_file().string()});
    protection = platform::make_linux_data_protection(
        {.use_secret_service = false, .key_file = dir / "key"});
    config.base_url = server->base_url();
    manager = std::make_shared<SessionManager>(config, client, runtime, *protection,
                                               dir / "session.bin", Session{});
    ApprovingBrowser browser(*server);
    auto [sender, receiver] = rt::one_shot();
    auto login = runtime.block_until_done(
        oauth_login(*manager, LoginHooks{browser, nullptr}, std::move(receiver)));
    if (!login) throw std::runtime_error(app_error_message(login.error()));
    runtime.block_until_done([](SessionManager& m, LoginResult r) -> boost::asio::awaitable<void> {
      auto locked = co_await m.session.lock();
      co_await begin_session(m, *locked, r.tenant_id, r.token);
    }(*manager, *login));
    access_token = login->token.access_token;
    tenant = login->tenant_id;
  }
  ~World() {
    server->stop();
    fs::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ApiRequestStatus(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto result = w.runtime.block_until_done(api_request(
        ApiRequest(w.config, *w.client, *w.manager, http::Method::Get, "api/ext/clockin/status")));
    if (!result) state.SkipWithError("api_request failed");
    benchmark::DoNotOptimize(result);
  }
}

void BM_BareCurlStatus(benchmark::State& state) {
  World& w = world();
  const std::string url = w.server->base_url() + "/api/ext/clockin/status?tenant_id=" + w.tenant;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + w.access_token).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "X-Request-ID: 0a3f9c41");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, w.server->ca_file().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Kronvik-Windows/1.0.0");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(body);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

BENCHMARK(BM_ApiRequestStatus)->UseRealTime();
BENCHMARK(BM_BareCurlStatus)->UseRealTime();

// Keeps the console output and notes each benchmark's median time per iteration.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto api = reporter.medians.find("BM_ApiRequestStatus");
  const auto bare = reporter.medians.find("BM_BareCurlStatus");
  if (api != reporter.medians.end() && bare != reporter.medians.end() && bare->second > 0) {
    std::printf("median ratio api_request / bare libcurl: %.3f\n", api->second / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
