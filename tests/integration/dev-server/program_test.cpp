// The kronvik-dev-server program: its command line, its listening line, its start time, its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "https.hpp"

// Passed to posix_spawn as the child's environment, so the server sees the same variables as the
// test process.
extern char** environ;

namespace kronvik::dev::test {
namespace {

// Runs the dev-server binary as a child process with its standard output piped back to the test.
// The destructor kills and reaps a child that wait_exit has not already reaped, so a failed
// assertion leaves no server running. The time first_line reports is counted from construction.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes stdout, and the read end is closed there so only
    // the parent holds it; stderr goes to /dev/null so diagnostics never mix into the listening
    // line.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // argv[0] is the program path, followed by the caller's arguments; the char pointers point
    // into `all`, which stays alive until posix_spawn returns.
    std::vector<std::string> all{KRONVIK_DEV_SERVER_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken just before the spawn, so the time first_line reports includes process start-up.
    started_ = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    // A child already reaped by wait_exit is not signalled again.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The first line of standard output, and how long it took to come.
  std::pair<std::string, std::chrono::milliseconds> first_line(std::chrono::milliseconds limit) {
    std::string text;
    // The deadline counts from the spawn, not from this call, so `limit` bounds the whole
    // start-up.
    const auto deadline = started_ + limit;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // The 50 ms poll lets the loop recheck the deadline; a timeout or an interrupted poll just
      // loops again.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      const auto n = ::read(out_, buffer, sizeof buffer);
      // 0 is end-of-file (the child closed stdout or exited), and a negative value is an error;
      // either way the loop stops with whatever text it has.
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    return {text.substr(0, text.find('\n')), took};
  }

  // The exit code after `signal` (0: none sent), or -1 when it did not end within the limit.
  int wait_exit(int signal, std::chrono::milliseconds limit) {
    if (signal) ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal maps to 128 plus its number, as a shell reports it, so SIGKILL (9)
        // gives 137; a 0 therefore means the server caught the signal and exited normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::chrono::steady_clock::time_point started_;
};

// The process id in the name keeps test processes running side by side from sharing one CA file.
std::filesystem::path temp_ca() {
  return std::filesystem::temp_directory_path() /
         ("kronvik-dev-server-test-" + std::to_string(::getpid()) + ".pem");
}

TEST(DevServerProgram, StartsServesAndEndsCleanlyOnSignals) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const auto ca = temp_ca();
    // Removed first so the PEM check below reads a file this run wrote, not one left over.
    std::filesystem::remove(ca);
    Program program({"--ca-file", ca.string()});
    // The time to the first line is printed for people; only a hang fails here.
    const auto [line, took] = program.first_line(std::chrono::seconds(30));
    std::smatch match;
    // regex_match must match the whole line; group 1 captures the port the server chose.
    ASSERT_TRUE(
        std::regex_match(line, match, std::regex(R"(listening https://127\.0\.0\.1:(\d+))")))
        << line;
    std::printf("listening line after %lld ms\n", static_cast<long long>(took.count()));

    std::ifstream pem(ca);
    std::string first;
    std::getline(pem, first);
    EXPECT_EQ(first, "-----BEGIN CERTIFICATE-----");
    const std::string base = "https://127.0.0.1:" + match[1].str();
    // Unauthenticated, the status endpoint answers 401; curl code 0 shows TLS verified against the
    // CA the server wrote.
    const HttpResponse status = request(ca, base + "/api/ext/clockin/status?tenant_id=firma-demo");
    EXPECT_EQ(status.curl_code, 0) << "the certificate verifies against the written CA";
    EXPECT_EQ(status.status, 401);
    // The certificate names localhost too.
    EXPECT_EQ(request(ca, "https://localhost:" + match[1].str() + "/_dev/journal").status, 200);

    EXPECT_EQ(program.wait_exit(signal, std::chrono::seconds(5)), 0);
    std::filesystem::remove(ca);
  }
}

TEST(DevServerProgram, FlagsShapeTheServer) {
  const auto ca = temp_ca();
  // With --port 0 the system picks a free port, which the listening line then reports.
  Program program({"--ca-file", ca.string(), "--port", "0", "--host", "127.0.0.1", "--auto-approve",
                   "--access-token-lifetime", "77", "--rotate-refresh-tokens"});
  const auto [line, took] = program.first_line(std::chrono::seconds(10));
  ASSERT_TRUE(line.starts_with("listening ")) << line;
  const std::string base = line.substr(10);

  const Pkce pkce = make_pkce();
  const std::string authorize = base + "/ext-oauth/authorize?" +
                                form({{"response_type", "code"},
                                      {"client_id", "windows-app"},
                                      {"redirect_uri", REDIRECT},
                                      {"scope", "chrome-ext"},
                                      {"state", "s"},
                                      {"code_challenge", pkce.challenge},
                                      {"code_challenge_method", "S256"}});
  const HttpResponse approved = request(ca, authorize);
  // --auto-approve makes authorize redirect straight back with a code, without any sign-in page.
  ASSERT_EQ(approved.status, 302) << "approved at once";
  const std::string code = query_of(*approved.header("Location")).at("code");
  auto post = [&](const std::vector<std::pair<std::string, std::string>>& pairs) {
    return request(ca, base + "/ext-oauth/token?tenant_id=firma-demo",
                   {.method = "POST",
                    .headers = {"Content-Type: application/x-www-form-urlencoded"},
                    .body = form(pairs)});
  };
  const Json tokens = post({{"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", REDIRECT},
                            {"code_verifier", pkce.verifier},
                            {"client_id", "windows-app"}})
                          .json();
  // The token lifetime echoes --access-token-lifetime 77.
  EXPECT_EQ(tokens.at("expires_in"), 77);
  const Json refreshed = post({{"grant_type", "refresh_token"},
                               {"refresh_token", tokens.at("refresh_token")},
                               {"client_id", "windows-app"}})
                             .json();
  EXPECT_TRUE(refreshed.contains("refresh_token")) << "rotation hands out a new refresh token";
  EXPECT_EQ(program.wait_exit(SIGTERM, std::chrono::seconds(5)), 0);
  std::filesystem::remove(ca);
}

TEST(DevServerProgram, RefusesBadCommandLines) {
  const auto ca = temp_ca().string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // Usage errors are expected to exit with 2; a bind address that is refused or a CA path that
  // cannot be written exits with 1.
  const Case cases[] = {
      {{}, 2},
      {{"--ca-file"}, 2},
      {{"--ca-file", ca, "--port", "http"}, 2},
      {{"--ca-file", ca, "--access-token-lifetime", "-5"}, 2},
      {{"--ca-file", ca, "--verbose"}, 2},
      {{"--ca-file", ca, "--host", "0.0.0.0"}, 1},
      {{"--ca-file", "/nonexistent-dir/ca.pem"}, 1},
  };
  for (const Case& c : cases) {
    Program program(c.args);
    // Signal 0 only waits; the last argument names the failing case.
    EXPECT_EQ(program.wait_exit(0, std::chrono::seconds(5)), c.exit_code)
        << (c.args.empty() ? "(none)" : c.args.back());
  }
}

}  // namespace
}  // namespace kronvik::dev::test
