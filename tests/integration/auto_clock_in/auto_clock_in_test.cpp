// The automatic clock-in against the in-process dev server: the real HTTPS client and session,
// the headless shell as the page, and virtual time for the pauses between status attempts.
#include "desktop/auto_clock_in.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "kronvik/dev_server.hpp"
#include "log/log_capture.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "runtime/runtime.hpp"
#include "server/api.hpp"
#include "server/oauth.hpp"
#include "server/pkce.hpp"
#include "server/session.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/kept_log.hpp"
#include "support/time_limits.hpp"

namespace kronvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::headless::EmittedEvent;

// Temporary directory for one test. mkdtemp creates a directory with a unique suffix in place of
// XXXXXX, and the destructor removes it with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kronvik-auto-clock-in-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Each key is a tenant plus an employee id, matching the "tenant/id" strings that request() passes
// as the gate key.
const dev::EmployeeKey ZOFIA{"firma-demo", 101};           // automatic clock-in allowed
const dev::EmployeeKey LUKASZ{"firma-demo", 102};          // refused with AUTO_CLOCKIN_DISABLED
const dev::EmployeeKey JEDRZEJ{"piekarnia-zielona", 203};  // blocked by the employer

// Members are built in declaration order, and later ones use earlier ones: runtime takes &time,
// protection takes dir.path. The constructor body then starts the server, a client that trusts its
// CA, a signed-out SessionManager and the AppState, and starts the headless shell with that state.
class AutoClockIn : public ::testing::Test {
 protected:
  AutoClockIn() {
    dev::DevServerOptions options;
    options.ca_file = dir.path / "ca.pem";
    auto started = dev::DevServer::start(options);
    // A throw from the fixture constructor fails the test before its body runs.
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    auto built = http::Client::build(
        runtime, {.timeout = testing::FIXTURE_CLIENT_LIMIT, .ca_file = server->ca_file().string()});
    if (!built) throw std::runtime_error(built.error());
    config.base_url = server->base_url();
    auto manager = std::make_shared<SessionManager>(config, *built, runtime, *protection,
                                                    dir.path / "data" / "session.bin", Session{});
    state = std::make_shared<AppState>(config, *built, manager, AutoClockInGate{});
    shell.manage_state(state);
    shell.start();
  }

  // Shutting the runtime down in the destructor body stops its tasks before the members they use
  // (state, shell, server) are destroyed.
  ~AutoClockIn() override { runtime.shutdown(); }

  // Signs in as the employee the way the browser flow ends: code, token answer, new session.
  void sign_in(const dev::EmployeeKey& employee) {
    // Sets the employee that the dev server's next authorize call signs in.
    dev::AuthorizeOutcome outcome;
    outcome.employee = employee;
    server->set_authorize_outcome(outcome);
    // PKCE pair: the S256 challenge goes to authorize, and the same verifier is sent with the code
    // in the token request.
    const std::string verifier = random_token(32);
    const std::string redirect_uri = "http://127.0.0.1:1/callback";
    auto redirect =
        server->authorize(authorize_url(config, redirect_uri, "st", code_challenge_s256(verifier)));
    ASSERT_TRUE(redirect) << redirect.error();
    // The redirect's query string is everything after the first '?'. Its code and tenant_id feed
    // the token request.
    const auto query = form::decode(redirect->substr(redirect->find('?') + 1));
    std::string code, tenant;
    for (auto& [k, v] : query) {
      if (k == "code") code = v;
      if (k == "tenant_id") tenant = v;
    }
    auto token = runtime.block_until_done(token_request(config, *state->client,
                                                        {{"grant_type", "authorization_code"},
                                                         {"code", code},
                                                         {"redirect_uri", redirect_uri},
                                                         {"code_verifier", verifier}},
                                                        tenant));
    ASSERT_TRUE(token) << app_error_message(token.error());
    runtime.block_until_done(
        [](SessionManager& m, std::string t, TokenResponse r) -> boost::asio::awaitable<void> {
          // Holds the session lock while begin_session installs the new session from the token
          // answer.
          auto locked = co_await m.session.lock();
          co_await begin_session(m, *locked, t, r);
        }(*state->sessions, tenant, *token));
  }

  // Asks the gate for an automatic clock-in on behalf of key. The current session generation is
  // read first, so the request is tied to the session that exists now.
  void request(const std::optional<std::string>& key) {
    const SessionOwner current{
        key, runtime.block_until_done(session_owner(*state->sessions)).generation};
    // The gate is only read or changed under its mutex, here and in gate().
    std::lock_guard lock(state->auto_clock_in_gate.mutex);
    ASSERT_TRUE(request_auto_clock_in(state->auto_clock_in_gate.gate, true, current));
  }

  // Returns a copy taken under the lock, so each check reads a consistent snapshot.
  AutoClockInGate gate() {
    std::lock_guard lock(state->auto_clock_in_gate.mutex);
    return state->auto_clock_in_gate.gate;
  }

  struct Run {
    Result<std::optional<ClockInState>> answer;
    std::chrono::seconds paused;  // virtual time that passed
  };
  // Runs the command as the page would, moving virtual time past every pause.
  Run run_command() {
    const auto begin = time.now();
    auto done = std::async(std::launch::async, [this] {
      return runtime.block_until_done(auto_clock_in(shell, *state));
    });
    while (done.wait_for(0s) != std::future_status::ready)
      if (time.wait_for_pending(1, 20ms)) time.advance_to_next();
    return {done.get(), std::chrono::duration_cast<std::chrono::seconds>(time.now() - begin)};
  }

  std::vector<dev::JournalEntry> journal(dev::Endpoint endpoint) const {
    std::vector<dev::JournalEntry> out;
    for (auto& e : server->journal())
      if (e.endpoint == endpoint) out.push_back(e);
    return out;
  }
  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& m : capture.messages())
      if (m.find(text) != std::string::npos) out.push_back(m);
    return out;
  }

  // Captures at Trace level, so every retry and skip line reaches lines_with.
  testing::KeptLog kept_log;
  log::Capture capture{log::Level::Trace};
  TempDir dir;
  std::unique_ptr<dev::DevServer> server;
  rt::ManualTime time;
  // With ManualTime the runtime's timers fire only when run_command advances time.
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 4, .time = &time}};
  std::unique_ptr<platform::DataProtection> protection = platform::make_linux_data_protection(
      {.use_secret_service = false, .key_file = dir.path / "config" / "session.key"});
  OAuthConfig config;
  shell::headless::HeadlessShell shell;
  std::shared_ptr<AppState> state;
};

// The fault has no once(), so all ten status reads break mid-body. That gives 10 status requests,
// 9 pauses totalling 170 s, and no start request.
TEST_F(AutoClockIn, TenUnreachableAttemptsRetryFor170SecondsThenAnswerTheError) {
  sign_in(ZOFIA);
  request("firma-demo/101");
  server->set_fault(dev::Endpoint::status, dev::Fault::dropped_mid_body());
  shell.clear_events();

  const Run run = run_command();
  ASSERT_FALSE(run.answer);
  EXPECT_EQ(run.answer.error(), AppError::network());
  EXPECT_EQ(run.paused, 170s);
  EXPECT_EQ(journal(dev::Endpoint::status).size(), 10u);
  EXPECT_TRUE(journal(dev::Endpoint::start).empty());

  const auto retries = lines_with("automatyczny clock-in: brak połączenia");
  // Attempts 1 to 9 each log a retry line. Attempt 10 is logged once through the command's error
  // line instead.
  ASSERT_EQ(retries.size(), 9u);
  EXPECT_EQ(retries.front(), "automatyczny clock-in: brak połączenia, próba 1/10, kolejna za 10 s");
  EXPECT_EQ(retries[5], "automatyczny clock-in: brak połączenia, próba 6/10, kolejna za 30 s");
  EXPECT_EQ(retries.back(), "automatyczny clock-in: brak połączenia, próba 9/10, kolejna za 30 s");
  // Only the last failure goes through the command's error line.
  EXPECT_EQ(lines_with("komenda auto_clock_in:").size(), 1u);

  std::vector<EmittedEvent> expected;
  // Two events for each attempt from 2 to 10. The first carries the coming pause from
  // RETRY_DELAYS[next - 2], so attempt 2 uses RETRY_DELAYS[0]. The second has delay_secs null.
  // That makes 18 events in all.
  for (std::uint64_t next = 2; next <= 10; ++next) {
    const std::uint64_t delay = RETRY_DELAYS[next - 2];
    expected.push_back(
        {"auto-clock-in-retry", {{"attempt", next}, {"attempts", 10}, {"delay_secs", delay}}});
    expected.push_back(
        {"auto-clock-in-retry", {{"attempt", next}, {"attempts", 10}, {"delay_secs", nullptr}}});
  }
  EXPECT_EQ(shell.events(), expected);
  // After the error is answered the gate is released: nothing is in progress or pending.
  EXPECT_FALSE(gate().in_progress);
  EXPECT_FALSE(gate().pending);
}

TEST_F(AutoClockIn, TimeoutsThenSuccessStartWorkWithTheAutomaticTrigger) {
  sign_in(ZOFIA);
  request("firma-demo/101");
  auto slow = dev::Fault::delayed(testing::SLOWER_THAN_CLIENT_LIMIT);
  // times = 2 delays only the first two status reads past the client limit. The third succeeds,
  // which gives two pauses (20 s), two event pairs and two "brak połączenia" lines.
  slow.times = 2;
  server->set_fault(dev::Endpoint::status, slow);
  shell.clear_events();

  const Run run = run_command();
  ASSERT_TRUE(run.answer) << app_error_message(run.answer.error());
  ASSERT_TRUE(*run.answer);
  EXPECT_EQ((*run.answer)->status, "clocked_in");
  EXPECT_EQ(run.paused, 20s);
  EXPECT_EQ(shell.events().size(), 4u);
  EXPECT_EQ(lines_with("brak połączenia").size(), 2u);

  const auto starts = journal(dev::Endpoint::start);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].form_value("trigger"), "auto_start");
  EXPECT_EQ(server->employee(ZOFIA)->status, dev::ClockStatus::clocked_in);
  EXPECT_TRUE(lines_with("komenda auto_clock_in:").empty());
}

// For an employee already at work and for one whose clock-in is blocked, the command answers the
// status it read and sends no start.
TEST_F(AutoClockIn, NoStartWhenAtWorkOrBlockedTheStatusReadIsTheAnswer) {
  struct Case {
    dev::EmployeeKey employee;
    std::string key;
    bool at_work;
    std::string status;
    std::string line;
  };
  const Case cases[] = {
      {ZOFIA, "firma-demo/101", true, "clocked_in",
       "automatyczny clock-in pominięty: status=clocked_in"},
      {JEDRZEJ, "piekarnia-zielona/203", false, "clocked_out",
       "automatyczny clock-in pominięty: clock-in niemożliwy, error_code=OUTSIDE_SCHEDULE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    sign_in(c.employee);
    if (c.at_work) {
      // Clocks ZOFIA in by hand first, through the API, with trigger manual.
      ApiRequest start{state->config,           *state->client,
                       *state->api_sessions,    http::Method::Post,
                       "api/ext/clockin/start", std::vector<form::Pair>{{"trigger", "manual"}}};
      ASSERT_TRUE(runtime.block_until_done(api_request(std::move(start))));
    }
    // Journal and capture are cleared for each case, so the checks see only the automatic run.
    server->clear_journal();
    capture.clear();
    request(c.key);
    const Run run = run_command();
    ASSERT_TRUE(run.answer && *run.answer);
    EXPECT_EQ((*run.answer)->status, c.status);
    EXPECT_TRUE(journal(dev::Endpoint::start).empty());
    EXPECT_EQ(lines_with("pominięty"), std::vector<std::string>{c.line});
  }
}

// AUTO_CLOCKIN_DISABLED puts that key on the gate's disabled list. Later wakes for that key are
// refused, while other employees still get requests.
TEST_F(AutoClockIn, AServerRefusalIsAnsweredAndKeepsThatEmployeeOutUntilRestart) {
  sign_in(LUKASZ);
  request("firma-demo/102");
  const Run run = run_command();
  ASSERT_FALSE(run.answer);
  EXPECT_EQ(run.answer.error().kind, ErrorKind::Api);
  EXPECT_EQ(run.answer.error().code, "AUTO_CLOCKIN_DISABLED");
  EXPECT_EQ(gate().disabled, std::vector<std::string>{"firma-demo/102"});
  EXPECT_EQ(lines_with("automatyczny clock-in wyłączony w profilu pracownika").size(), 1u);

  // The next wake for this employee is refused at the gate.
  capture.clear();
  runtime.block_until_done(wake_auto_clock_in_task(shell, [] { return true; }));
  EXPECT_EQ(lines_with("automatyczny clock-in nie zgłoszony: serwer odmówił temu pracownikowi "
                       "(AUTO_CLOCKIN_DISABLED) – do ponownego uruchomienia aplikacji")
                .size(),
            1u);
  EXPECT_FALSE(gate().pending);

  // Another employee on the same computer is not affected.
  sign_in(ZOFIA);
  shell.clear_events();
  // Cleared so that only the wake's own window calls are compared.
  shell.main_window().clear_calls();
  runtime.block_until_done(wake_auto_clock_in_task(shell, [] { return true; }));
  EXPECT_TRUE(gate().pending);
  EXPECT_EQ(shell.events(), (std::vector<EmittedEvent>{{"auto-clock-in", nullptr}}));
  // The wake shows the main window: show, then unminimize, then set_focus, in that order.
  EXPECT_EQ(shell.main_window().calls(),
            (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_EQ(lines_with("automatyczny clock-in po wybudzeniu, zalogowany=true").size(), 1u);
  EXPECT_EQ(lines_with("okno pokazane: automatyczny clock-in po wybudzeniu").size(), 1u);
}

// While signed out, the command answers an empty value and keeps the request pending without
// contacting the server. The next run after sign-in clocks in, and the run after that finds
// nothing waiting.
TEST_F(AutoClockIn, WithoutASessionTheRequestWaitsForTheSignIn) {
  // A wake while signed out is accepted without a key.
  runtime.block_until_done(wake_auto_clock_in_task(shell, [] { return true; }));
  EXPECT_TRUE(lines_with("automatyczny clock-in po wybudzeniu, zalogowany=false").size() == 1);

  const Run early = run_command();
  ASSERT_TRUE(early.answer);
  EXPECT_FALSE(*early.answer);
  EXPECT_EQ(lines_with("automatyczny clock-in: brak sesji – czeka na zalogowanie").size(), 1u);
  EXPECT_TRUE(gate().pending);
  EXPECT_TRUE(server->journal().empty());

  sign_in(ZOFIA);
  const Run later = run_command();
  ASSERT_TRUE(later.answer && *later.answer);
  EXPECT_EQ((*later.answer)->status, "clocked_in");

  // Nothing waits any more.
  const Run again = run_command();
  ASSERT_TRUE(again.answer);
  EXPECT_FALSE(*again.answer);
  EXPECT_EQ(lines_with("automatyczny clock-in: nic nie czeka").size(), 1u);
}

TEST_F(AutoClockIn, WithTheSettingOffAWakeAsksNothing) {
  sign_in(ZOFIA);
  // The lambda reports the setting as off, so the wake neither sets pending nor emits an event.
  runtime.block_until_done(wake_auto_clock_in_task(shell, [] { return false; }));
  EXPECT_FALSE(gate().pending);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(lines_with("automatyczny clock-in nie zgłoszony: wyłączony w ustawieniach").size(), 1u);
}

}  // namespace
}  // namespace kronvik
