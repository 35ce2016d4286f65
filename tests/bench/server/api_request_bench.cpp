// The attendance call (token step under the session lock, request on the blocking pool,
// JSON reading, log lines) beside a bare libcurl GET of the same endpoint on a kept-alive
// connection, both against the in-process dev server. Prints the ratio of the medians, taken
// from BM_Paired; the other benchmarks break the cost down. BM_ClockInOut times the POSTs that
// the clock commands send.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "server/api.hpp"
#include "kronvik/dev_server.hpp"
#include "server/oauth.hpp"
#include "server/session.hpp"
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

// Both sides run inside one task on the runtime, so the harness's own hand-over
// (block_until_done: the calling thread to a worker and back) is paid once per repetition, not
// per request. The bare request also takes the hop every blocking request of the client takes,
// from the task to the blocking pool and back; BM_BareCurlDirect shows what that hop costs.
template <class Body>
void in_task(benchmark::State& state, Body body) {
  World& w = world();
  w.runtime.block_until_done(
      [](World& w, benchmark::State& state, Body body) -> boost::asio::awaitable<void> {
        for (auto _ : state) co_await body(w, state);
      }(w, state, std::move(body)));
}

// A kept-alive bare libcurl handle with the request's headers.
class BareCurl {
 public:
  explicit BareCurl(World& w)
      : url_(w.server->base_url() + "/api/ext/clockin/status?tenant_id=" + w.tenant) {
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + w.access_token).c_str());
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    headers_ = curl_slist_append(headers_, "X-Request-ID: 0a3f9c41");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, w.server->ca_file().c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "Kronvik-Windows/1.0.0");
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~BareCurl() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;
  bool perform() {
    body_.clear();
    return curl_easy_perform(curl_) == CURLE_OK && !body_.empty();
  }

 private:
  std::string url_;
  CURL* curl_ = curl_easy_init();
  curl_slist* headers_ = nullptr;
  std::string body_;
};

http::Request status_request(const World& w) {
  http::Request request;
  request.url = w.server->base_url() + "/api/ext/clockin/status?tenant_id=" + w.tenant;
  request.bearer(w.access_token);
  request.header("Accept", "application/json");
  request.header("X-Request-ID", "0a3f9c41");
  return request;
}

void BM_ApiRequestStatus(benchmark::State& state) {
  in_task(state, [](World& w, benchmark::State& state) -> boost::asio::awaitable<void> {
    auto result = co_await api_request(
        ApiRequest(w.config, *w.client, *w.manager, http::Method::Get, "api/ext/clockin/status"));
    if (!result) state.SkipWithError("api_request failed");
    benchmark::DoNotOptimize(result);
  });
}

void BM_BareCurlStatus(benchmark::State& state) {
  BareCurl curl(world());
  in_task(state, [&curl](World& w, benchmark::State& state) -> boost::asio::awaitable<void> {
    auto job = [&curl] { return curl.perform(); };
    if (!co_await w.runtime.run_blocking(std::move(job))) state.SkipWithError("curl failed");
  });
}

// For the breakdown: the bare request on the calling thread, without any hop.
void BM_BareCurlDirect(benchmark::State& state) {
  BareCurl curl(world());
  for (auto _ : state) {
    if (!curl.perform()) state.SkipWithError("curl failed");
  }
}

// For the breakdown: the client's request alone, on the calling thread and awaited in a task.
void BM_ClientPerform(benchmark::State& state) {
  World& w = world();
  const http::Request request = status_request(w);
  for (auto _ : state) {
    auto outcome = w.client->perform(request);
    if (!outcome) state.SkipWithError("perform failed");
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_ClientSend(benchmark::State& state) {
  in_task(state, [](World& w, benchmark::State& state) -> boost::asio::awaitable<void> {
    http::Request request = status_request(w);
    auto outcome = co_await w.client->send(std::move(request));
    if (!outcome) state.SkipWithError("send failed");
    benchmark::DoNotOptimize(outcome);
  });
}

// What a clock command sends: one POST; here a clock-in and a clock-out per iteration.
void BM_ClockInOut(benchmark::State& state) {
  in_task(state, [](World& w, benchmark::State& state) -> boost::asio::awaitable<void> {
    ApiRequest in(w.config, *w.client, *w.manager, http::Method::Post, "api/ext/clockin/start",
                  std::vector<form::Pair>{{"trigger", "manual"}});
    ApiRequest out(w.config, *w.client, *w.manager, http::Method::Post, "api/ext/clockin/stop",
                   std::vector<form::Pair>{});
    const bool clocked_in = (co_await api_request(std::move(in))).has_value();
    const bool clocked_out = (co_await api_request(std::move(out))).has_value();
    if (!clocked_in || !clocked_out) state.SkipWithError("clock request failed");
  });
}

// For the breakdown: an empty blocking job, i.e. the hop alone.
void BM_BlockingHop(benchmark::State& state) {
  in_task(state, [](World& w, benchmark::State&) -> boost::asio::awaitable<void> {
    auto job = [] { return 1; };
    benchmark::DoNotOptimize(co_await w.runtime.run_blocking(std::move(job)));
  });
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The figure that counts: the requests taken in turns (the order rotating), so that the
// load of a shared machine falls on all of them alike. Counters are medians in microseconds.
void BM_Paired(benchmark::State& state) {
  BareCurl curl(world());
  // api_request, bare with the hop, bare direct, the client's send alone
  std::array<std::vector<double>, 4> times;
  std::size_t turn = 0;
  in_task(state, [&](World& w, benchmark::State& state) -> boost::asio::awaitable<void> {
    for (std::size_t k = 0; k < times.size(); ++k) {
      const std::size_t which = (turn + k) % times.size();
      const auto start = std::chrono::steady_clock::now();
      bool ok = true;
      if (which == 0) {
        ok = (co_await api_request(ApiRequest(w.config, *w.client, *w.manager, http::Method::Get,
                                              "api/ext/clockin/status")))
                 .has_value();
      } else if (which == 1) {
        auto job = [&curl] { return curl.perform(); };
        ok = co_await w.runtime.run_blocking(std::move(job));
      } else if (which == 2) {
        ok = curl.perform();  // blocks a worker for once: the floor without any hop
      } else {
        http::Request request = status_request(w);
        ok = (co_await w.client->send(std::move(request))).has_value();
      }
      if (!ok) state.SkipWithError("request failed");
      times[which].push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    ++turn;
  });
  const double api = median_of(times[0]);
  const double hop = median_of(times[1]);
  const double direct = median_of(times[2]);
  state.counters["api_us"] = api;
  state.counters["bare_us"] = hop;
  state.counters["direct_us"] = direct;
  state.counters["send_us"] = median_of(times[3]);
  state.counters["ratio"] = hop > 0 ? api / hop : 0;
  state.counters["ratio_direct"] = direct > 0 ? api / direct : 0;
}

BENCHMARK(BM_Paired)->UseRealTime();
BENCHMARK(BM_ApiRequestStatus)->UseRealTime();
BENCHMARK(BM_BareCurlStatus)->UseRealTime();
BENCHMARK(BM_BareCurlDirect)->UseRealTime();
BENCHMARK(BM_ClientPerform)->UseRealTime();
BENCHMARK(BM_ClientSend)->UseRealTime();
BENCHMARK(BM_BlockingHop)->UseRealTime();
BENCHMARK(BM_ClockInOut)->UseRealTime();

// Keeps the console output and notes each benchmark's median time per iteration.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      medians[run.run_name.function_name] = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) counters[name] = counter.value;
    }
  }
  std::map<std::string, double> medians;
  std::map<std::string, double> counters;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& c = reporter.counters;
  if (c.contains("ratio")) {
    std::printf("api_request %.0f us, client send %.0f us, bare libcurl %.0f us (from a task, "
                "over the blocking pool), bare libcurl %.0f us (on the calling thread)\n",
                c.at("api_us"), c.at("send_us"), c.at("bare_us"), c.at("direct_us"));
    std::printf("median ratio api_request / bare libcurl: %.3f\n", c.at("ratio"));
    std::printf("median ratio api_request / bare libcurl on the calling thread: %.3f\n",
                c.at("ratio_direct"));
  }
  benchmark::Shutdown();
  return 0;
}
