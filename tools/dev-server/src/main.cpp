// kronvik-dev-server: the local attendance server as a program, for scripts and the demo.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "kronvik/dev_server.hpp"

namespace {

// Parses the command line into DevServerOptions, starts the server and prints its base URL on
// stdout. It then blocks until SIGTERM or SIGINT, stops the server and exits 0. Usage errors exit
// 2 and a failed start exits 1.
constexpr const char* USAGE =
    "usage: kronvik-dev-server --ca-file PATH [--host 127.0.0.1] [--port 0] [--auto-approve]\n"
    "                          [--access-token-lifetime SECONDS] [--rotate-refresh-tokens]\n"
    "                          [--client-id ID]... [--redirect-path PATH]...\n";

template <class T>
bool parse_number(std::string_view text, T& out) {
  // Succeeds only when the whole text is a number that fits T: "8080" passes, "80x" stops early
  // and fails, and "" is an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kronvik::dev;
  DevServerOptions options;
  bool client_ids_given = false;
  bool redirect_paths_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // value advances i past the argument it consumes. With no argument left it yields null, so the
    // option fails its condition and falls through to the bad-argument branch.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--auto-approve") {
      options.auto_approve = true;
    } else if (arg == "--rotate-refresh-tokens") {
      options.rotate_refresh_tokens = true;
    } else if (arg == "--ca-file" && (v = value())) {
      options.ca_file = v;
    } else if (arg == "--host" && (v = value())) {
      options.host = v;
    } else if (arg == "--port" && (v = value()) && parse_number(v, options.port)) {
    } else if (arg == "--access-token-lifetime" && (v = value())) {
      long long seconds = 0;
      if (!parse_number(v, seconds) || seconds <= 0) {
        std::cerr << "kronvik-dev-server: bad --access-token-lifetime " << v << "\n" << USAGE;
        return 2;
      }
      options.access_token_lifetime = std::chrono::seconds(seconds);
    } else if (arg == "--client-id" && (v = value())) {
      // The first --client-id replaces the default list and later ones add to it; --redirect-path
      // below works the same way.
      if (!client_ids_given) options.client_ids.clear();
      client_ids_given = true;
      options.client_ids.emplace_back(v);
    } else if (arg == "--redirect-path" && (v = value())) {
      if (!redirect_paths_given) options.redirect_paths.clear();
      redirect_paths_given = true;
      options.redirect_paths.emplace_back(v);
    } else if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      return 0;
    } else {
      std::cerr << "kronvik-dev-server: bad argument " << arg << "\n" << USAGE;
      return 2;
    }
  }
  if (options.ca_file.empty()) {
    std::cerr << "kronvik-dev-server: --ca-file is required\n" << USAGE;
    return 2;
  }

  // Blocked before any thread starts, so that every thread inherits the mask and sigwait below
  // is the one place that hears them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // With SIGPIPE ignored, a write to a closed connection returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto server = DevServer::start(std::move(options));
  if (!server) {
    std::cerr << "kronvik-dev-server: " << server.error() << "\n";
    return 1;
  }
  std::printf("listening %s\n", (*server)->base_url().c_str());
  std::fflush(stdout);

  int received = 0;
  // Returns when the first SIGTERM or SIGINT arrives, since both are blocked above and waited for
  // here.
  sigwait(&signals, &received);
  (*server)->stop();
  return 0;
}
