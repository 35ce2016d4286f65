// Masking throughput on log messages like the program's own: one message at a time, as the
// formatter sees them.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "log/logging.hpp"
#include "log/redact.hpp"

namespace {

// Returns the prefix followed by length characters from the 64-character set, so token(random,
// "eyJ", 300) is 303 characters long. Because 64 divides 2^32, the modulo picks each character
// with equal chance.
std::string token(std::mt19937& random, std::string_view prefix, int length) {
  static const std::string chars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::string out(prefix);
  for (int i = 0; i < length; ++i) out += chars[random() % chars.size()];
  return out;
}

// About 1 MiB of messages without secrets: request lines, banner, state changes, Polish
// texts, URLs with visible query pairs, JSON bodies without secret members.
std::vector<std::string> secret_free_corpus() {
  // The templates are used in turn until the total reaches the size limit.
  const std::vector<std::string> templates = {
      "GET /api/ext/clockin/status -> 200 (143 ms) req=3fa94c0e",
      "POST /api/ext/clockin/checkin -> 201 (312 ms) req=9b0d77aa",
      "===== start Kronvik =====",
      "wersja 1.0.0, system Debian GNU/Linux 12 (bookworm), jądro 6.1.0-18-amd64",
      "otwieranie przeglądarki: https://login.example.com/oauth2/authorize?client_id=windows-app"
      "&redirect_uri=http://127.0.0.1:53682/callback&scope=openid offline_access&response_type="
      "code&code_challenge_method=S256&tenant_id=contoso",
      "odpowiedź serwera: {\"status\":\"CHECKED_IN\",\"since\":\"2025-03-04T07:58:01+01:00\","
      "\"employeeId\":4711,\"breaks\":[{\"from\":\"10:00\",\"to\":\"10:15\"}]}",
      "automatyczne wejście: sesja odblokowana, próba 2 z 3 za 170 s",
      "zasobnik: stan ikony zmieniony na przerwa (kropka pomarańczowa)",
      "WebKit: proces strony zakończony (crashed), przeładowanie okna main",
      "sesja: zapisano session.bin (tenant contoso, pracownik Żaneta Łukasiewicz-Kowalczyk)",
      "power: PrepareForSleep(false) -> wznowienie przez użytkownika o 08:01:13",
      "connection #0 to host api.example.com left intact; HTTP/2 stream 1 closed with code 0",
  };
  std::vector<std::string> corpus;
  std::size_t bytes = 0;
  // The loop stops after the message that crosses 1 << 20 bytes (1,048,576), so the corpus is
  // slightly over 1 MiB.
  for (std::size_t i = 0; bytes < (1u << 20); ++i) {
    corpus.push_back(templates[i % templates.size()]);
    bytes += corpus.back().size();
  }
  return corpus;
}

// About 1 MiB of messages full of secrets: token answers, form bodies, headers, redirects.
std::vector<std::string> token_dense_corpus() {
  // The fixed seed 42 makes the token-dense corpus the same on every run, so results can be
  // compared across runs.
  std::mt19937 random(42);
  std::vector<std::string> corpus;
  std::size_t bytes = 0;
  for (int i = 0; bytes < (1u << 20); ++i) {
    // Five message shapes in rotation. The secrets have fixed lengths: case 0 alone holds 303 +
    // 408 + 503 token characters plus the JSON around them.
    switch (i % 5) {
      case 0:
        corpus.push_back("token answer: {\"access_token\":\"" + token(random, "eyJ", 300) +
                         "\",\"expires_in\":3600,\"refresh_token\":\"" +
                         token(random, "def50200", 400) + "\",\"id_token\":\"" +
                         token(random, "eyJ", 500) + "\",\"token_type\":\"Bearer\"}");
        break;
      case 1:
        corpus.push_back("POST /oauth2/token body grant_type=refresh_token&refresh_token=" +
                         token(random, "def50200", 300) +
                         "&client_id=windows-app&client_secret=" + token(random, "", 40));
        break;
      case 2:
        corpus.push_back("Authorization: Bearer " + token(random, "eyJ", 600));
        break;
      case 3:
        corpus.push_back("GET /callback?code=" + token(random, "", 43) +
                         "&state=" + token(random, "", 22) + " HTTP/1.1");
        break;
      default:
        corpus.push_back("sesja: " + token(random, "eyJ", 200) + " " +
                         token(random, "def50200", 120) +
                         " code_verifier=" + token(random, "", 64));
        break;
    }
    bytes += corpus.back().size();
  }
  return corpus;
}

void run(benchmark::State& state, const std::vector<std::string>& corpus) {
  // Bytes are counted once, before timing, from the input messages rather than the masked output,
  // so the throughput is measured on input.
  std::size_t bytes = 0;
  for (const auto& message : corpus) bytes += message.size();
  for (auto _ : state) {
    for (const auto& message : corpus) {
      // Each message is masked on its own, one call per message.
      auto masked = kronvik::redact_secrets(message);
      // DoNotOptimize stops the compiler from dropping the unused masked string.
      benchmark::DoNotOptimize(masked);
    }
  }
  // Message bytes times iterations: about 1 MiB per iteration over 200 iterations reports about
  // 200 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// The corpus is built before run starts its timed loop, so building it is not measured.
void BM_RedactSecretFree(benchmark::State& state) { run(state, secret_free_corpus()); }
void BM_RedactTokenDense(benchmark::State& state) { run(state, token_dense_corpus()); }

// The whole line as the file target writes it (timestamp, level, target, masking, indent).
void BM_FormatLogLine(benchmark::State& state) {
  const auto corpus = secret_free_corpus();
  // One fixed timestamp serves every line, so reading the clock is not part of the measured cost.
  const kronvik::platform::LocalDateTime now{2025, 3, 4, 7, 58, 1, 42, 60};
  std::size_t bytes = 0;
  for (const auto& message : corpus) bytes += message.size();
  for (auto _ : state) {
    for (const auto& message : corpus) {
      auto line = kronvik::log::format_log_line(now, kronvik::log::Level::Info,
                                                "kronvik_windows::api", message);
      benchmark::DoNotOptimize(line);
    }
  }
  // Only message bytes are counted, not the added timestamp and prefix, so the figure compares
  // directly with BM_RedactSecretFree.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

BENCHMARK(BM_RedactSecretFree);
BENCHMARK(BM_RedactTokenDense);
BENCHMARK(BM_FormatLogLine);

}  // namespace

// Supplies main, which parses the benchmark flags and runs all three registered benchmarks.
BENCHMARK_MAIN();
