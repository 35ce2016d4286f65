#pragma once
// The page's commands end to end: calls made through the headless shell's bridge exactly as
// the page makes them, the real runtime, HTTPS client, session file and loopback listener,
// and the dev server in-process. The browser is the test itself: the shell records the URL it
// was asked to open, and the test fetches it (auto-approve) and follows the redirect to the
// loopback listener.
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/app_state.hpp"
#include "commands/commands.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/dev_server_world.hpp"

namespace kronvik::testing {

using shell::Answer;
using shell::Json;

// The page's view of an answer: the value's JSON text, or "rejected: " and the rejection's.
inline std::string text_of(const Answer& answer) {
  if (answer) return answer->dump();
  return "rejected: " + answer.error().value.dump();
}

class CommandsTest : public DevServerTest {
 public:
  explicit CommandsTest(Session initial = {})
      : DevServerTest("kronvik-commands-it-", std::move(initial)) {
    // The start entry (autostart settings) lives under the config folder.
    ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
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

  AutoClockInGate gate() {
    std::lock_guard lock(state->auto_clock_in_gate.mutex);
    return state->auto_clock_in_gate.gate;
  }

  std::size_t count_containing(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& message : capture.messages())
      if (message.find(text) != std::string::npos) ++n;
    return n;
  }

  std::shared_ptr<AppState> state;
  shell::headless::HeadlessShell shell;
  Fetched last_page;
};

}  // namespace kronvik::testing
