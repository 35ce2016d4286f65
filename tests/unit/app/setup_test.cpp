// The setup step on the in-memory shell: the order of what it logs and does, what it
// publishes, and the one failure that stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "app/app.hpp"
#include "core/ids.hpp"
#include "lock_waiter.hpp"
#include "log/log_capture.hpp"
#include "runtime/runtime.hpp"
#include "server/app_state.hpp"
#include "shell/headless/headless_shell.hpp"
#include "temp_dir.hpp"

namespace kronvik {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

// Protection that only tags the bytes: enough for a session file that round-trips.
class PlainProtection final : public platform::DataProtection {
 public:
  std::expected<platform::Bytes, platform::ProtectionError> protect(
      std::span<const std::uint8_t> data, std::span<const std::uint8_t>) override {
    return platform::Bytes(data.begin(), data.end());
  }
  std::expected<platform::Bytes, platform::ProtectionError> unprotect(
      std::span<const std::uint8_t> data, std::span<const std::uint8_t>,
      std::optional<std::chrono::milliseconds>) override {
    return platform::Bytes(data.begin(), data.end());
  }
};

class SetupStep : public testing::Test {
 protected:
  void SetUp() override {
    // The start entry is read from the user's config folder: an empty one of our own.
    setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
    shell_.set_local_data_dir(tmp_.path() / "data");
    auto client = http::Client::build(runtime_);
    ASSERT_TRUE(client);
    inputs_.client = *client;
    inputs_.marker_path = tmp_.path() / "data" / "logs" / "running.marker";
    services_.runtime = &runtime_;
    services_.protection = &protection_;
    services_.args = {"/usr/bin/kronvik", "--autostart"};
    services_.webview_version = [](shell::Shell&) { return std::string("2.44.1"); };
    services_.register_power = [this](shell::Shell&) { steps_.push_back("power"); };
    // The two threads are detached and may run after the test: they keep the counter alive.
    services_.session_events_body = [started = threads_started_] { *started += 1; };
    services_.unlock_task_body = [started = threads_started_] { *started += 1; };
  }

  std::expected<void, std::string> run_setup() {
    std::expected<void, std::string> result;
    shell::Hooks hooks;
    hooks.setup = [&](shell::Shell& shell) {
      result = setup_app(shell, std::move(inputs_), services_);
    };
    shell_.set_hooks(std::move(hooks));
    shell_.start();
    return result;
  }

  TempDir tmp_;
  rt::Runtime runtime_;
  PlainProtection protection_;
  shell::headless::HeadlessShell shell_;
  SetupInputs inputs_;
  SetupServices services_;
  std::vector<std::string> steps_;
  std::shared_ptr<std::atomic<int>> threads_started_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(SetupStep, RunsItsStepsInOrderAndPublishesTheState) {
  write_text(*inputs_.marker_path, "run=0badf00d start=2025-03-03T08:00:00.000+01:00 pid=0");
  inputs_.upgrade = UpgradeOutcome{UpgradeOutcome::Kind::Cleaned, {}, "0.9.0"};
  inputs_.level = log::Level::Info;
  log::Capture capture(log::Level::Info);

  ASSERT_TRUE(run_setup());

  // The lines of the main thread, in the order of the steps.
  const std::vector<std::string> expected = {
      "===== start Kronvik =====",
      "aplikacja: Kronvik-Windows 1.0.0 (",
      "system: ",
      "webview: 2.44.1",
      "uruchomienie: run=",
      "serwer: base_url=https://kronvik.example.com client_id=windows-app",
      "ustawienia: appsettings.json ",
      "poziom logu: INFO",
      "poprzednia wersja nie zakończyła się sama (run=0badf00d",
      "pierwsze uruchomienie wersji 1.0.0 (poprzednia: 0.9.0) – usunięto dane",
      "autostart przy starcie: włączony=false clock-in=false",
      "brak zapisanej sesji",
      "uruchomienie z autostartu Windows, clock-in=false",
      "okno pokazane: start aplikacji",
  };
  std::vector<std::string> seen;
  for (const auto& message : capture.messages()) {
    for (const auto& prefix : expected) {
      if (message.starts_with(prefix)) seen.push_back(prefix);
    }
  }
  EXPECT_EQ(seen, expected);

  // This run's marker carries the banner's run id.
  const auto marker = read_text(tmp_.path() / "data" / "logs" / "running.marker");
  EXPECT_TRUE(marker.starts_with("run=" + run_id() + " start=")) << marker;

  const auto state = shell_.get_state<AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->api_sessions, state->sessions) << "two handles of one SessionManager";
  EXPECT_EQ(state->client, state->sessions->client) << "one HTTPS client";
  EXPECT_EQ(state->config, state->sessions->config);
  EXPECT_EQ(state->sessions->session_path, tmp_.path() / "data" / "session.bin");
  EXPECT_NE(shell_.tray("main"), nullptr);
  EXPECT_TRUE(shell_.main_window().visible());
  EXPECT_EQ(steps_, std::vector<std::string>{"power"});
  for (int i = 0; i < 12000 && *threads_started_ < 2; ++i)  // up to a minute on a busy machine
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(*threads_started_, 2);
}

// A start at the same moment waits for the start lock; once let in, it must find this run's
// marker, which tells its clean-up that this run's files are in use.
TEST_F(SetupStep, LetsAWaitingStartInOnceTheRunMarkerIsWritten) {
  const fs::path data = tmp_.path() / "data";
  services_.start_lock = lock_start(data);
  ASSERT_TRUE(services_.start_lock.held());
  std::string marker_seen;
  testing_support::LockWaiter second(
      data, [&] { marker_seen = read_text(data / "logs" / "running.marker"); });
  second.wait_until_blocked_or_done();
  ASSERT_FALSE(second.got);

  ASSERT_TRUE(run_setup());

  const bool still_held = services_.start_lock.held();
  services_.start_lock.release();  // so that a failure ends the test instead of hanging it
  second.join();
  EXPECT_FALSE(still_held);
  EXPECT_TRUE(marker_seen.ends_with(" pid=" + std::to_string(::getpid()))) << marker_seen;
}

TEST_F(SetupStep, WithoutTheShellsDataFolderNothingAfterTheMonitorHappens) {
  shell_.set_local_data_dir(std::nullopt);
  log::Capture capture(log::Level::Trace);

  const auto result = run_setup();

  ASSERT_FALSE(result);
  EXPECT_EQ(shell_.get_state<AppState>(), nullptr);
  EXPECT_EQ(shell_.tray("main"), nullptr);
  EXPECT_FALSE(shell_.main_window().visible());
  EXPECT_TRUE(steps_.empty());
  EXPECT_EQ(*threads_started_, 0);
  EXPECT_TRUE(capture.contains("===== start Kronvik ====="));
  EXPECT_TRUE(capture.contains("autostart przy starcie"));
}

}  // namespace
}  // namespace kronvik
