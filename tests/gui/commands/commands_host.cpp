// Runs the real GTK shell with the program's command handler and a small page that calls a few
// commands through the bridge, against the dev server started in-process. Each envelope the page
// reports is compared, as text, with what the page must receive; the exit code is the number of
// mismatches (100 and up when the run itself failed).
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "http/client.hpp"
#include "server/app_state.hpp"
#include "commands/commands.hpp"
#include "kronvik/dev_server.hpp"
#include "ui/manifest.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = kronvik::shell;

// The text the page makes of each envelope it receives (JSON.stringify), byte for byte: the
// members must reach the page in the order the program writes them, for every error of a run.
const std::map<std::string, std::string>& expected_texts() {
  static const std::map<std::string, std::string> texts = {
      {"session_info",
       R"({"ok":true,"value":{"logged_in":true,"firstname":"Anna","lastname":"Nowak"}})"},
      {"clock_status", R"({"ok":false,"error":{"code":"ACCESS_DENIED","kind":"api",)"
                       R"("message":"Nie masz uprawnień do rejestracji czasu pracy."}})"},
      {"clock_in", R"({"ok":false,"error":{"code":null,"kind":"network","message":"Brak )"
                   R"(połączenia z serwerem Kronvik. Sprawdź połączenie z internetem."}})"},
      {"break_start", R"({"ok":false,"error":{"code":null,"kind":"session_expired",)"
                      R"("message":"Sesja wygasła – zaloguj się ponownie."}})"},
      {"unknown", R"({"ok":false,"error":"Command Clock_Status not found"})"},
      {"bad_status",
       R"({"ok":false,"error":"invalid args `status` for command `update_tray`: unknown variant )"
       R"(`Clocked_In`, expected one of `logged_out`, `unknown`, `clocked_out`, )"
       R"(`clock_in_blocked`, `clocked_in`, `on_break`"})"},
      {"dropped", R"({"ok":false,"error":"command drop was dropped"})"},
      {"malformed", R"({"ok":false,"error":"malformed call: expected {cmd, args}"})"},
      {"version", R"({"ok":true,"value":"1.0.0"})"},
  };
  return texts;
}

struct Outcome {
  std::mutex mutex;
  std::map<std::string, std::string> reported;
  bool done = false;
};

int check(const Outcome& outcome) {
  int mismatches = 0;
  for (const auto& [what, want] : expected_texts()) {
    auto it = outcome.reported.find(what);
    if (it == outcome.reported.end()) {
      std::fprintf(stderr, "%s: no answer reported\n", what.c_str());
      ++mismatches;
    } else if (it->second != want) {
      std::fprintf(stderr, "%s: got %s\n  want %s\n", what.c_str(), it->second.c_str(),
                   want.c_str());
      ++mismatches;
    } else {
      std::printf("%s: %s\n", what.c_str(), it->second.c_str());
    }
  }
  return mismatches;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "kronvik-gui-commands-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

  kronvik::dev::DevServerOptions options;
  options.ca_file = dir / "ca.pem";
  auto server = kronvik::dev::DevServer::start(options);
  if (!server) {
    std::fprintf(stderr, "dev server: %s\n", server.error().c_str());
    return 100;
  }
  // One refusal, one broken exchange and one refused session in a run: canned answers stand in
  // for the server, so the made-up token below is never checked.
  using kronvik::dev::Endpoint;
  using kronvik::dev::Fault;
  (*server)->set_fault(
      Endpoint::status,
      Fault::api_error(403, "ACCESS_DENIED", "Nie masz uprawnień do rejestracji czasu pracy.")
          .once());
  Fault broken = Fault::respond(200, R"({"status":"clocked_in"})");
  broken.drop_mid_body = true;
  (*server)->set_fault(Endpoint::start, broken.once());
  (*server)->set_fault(Endpoint::break_start, Fault::unauthorized().once());
  kronvik::rt::Runtime runtime;
  auto client = kronvik::http::Client::build(runtime, {.ca_file = (*server)->ca_file().string()});
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    return 100;
  }
  auto protection = kronvik::platform::make_linux_data_protection(
      {.use_secret_service = false, .key_file = dir / "config" / "session.key"});
  kronvik::OAuthConfig config;
  config.base_url = (*server)->base_url();
  kronvik::Session signed_in;
  signed_in.tenant_id = "firma-demo";
  signed_in.employee_id = 101;
  signed_in.access_token = "token-of-the-test";
  signed_in.firstname = "Anna";
  signed_in.lastname = "Nowak";
  auto sessions = std::make_shared<kronvik::SessionManager>(
      config, *client, runtime, *protection, dir / "data" / "session.bin", std::move(signed_in));
  auto state =
      std::make_shared<kronvik::AppState>(config, *client, sessions, kronvik::AutoClockInGate{});

  Outcome outcome;
  std::atomic<bool> finished{false};
  shell::Hooks hooks;
  hooks.setup = [&](shell::Shell& s) {
    s.manage_state(state);
    // A page that never finishes must not hang the suite.
    std::thread([&s, &finished] {
      for (int i = 0; i < 600 && !finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!finished) s.exit(0);
    }).detach();
  };
  hooks.invoke_handler = [&](shell::Shell& s, shell::CommandCall& call) {
    if (call.name() == "drop") {
      shell::CommandCall taken(std::move(call));  // ends here unanswered: the call is dropped
      return true;
    }
    if (call.name() != "report") return kronvik::invoke_handler(s, call);
    const std::string what = call.args().value("what", "");
    {
      std::lock_guard lock(outcome.mutex);
      if (what == "done") {
        outcome.done = true;
      } else {
        outcome.reported[what] = call.args().value("text", "");
      }
    }
    call.resolve(nullptr);
    if (what == "done") {
      finished = true;
      s.exit(0);
    }
    return true;
  };

  auto code = shell::gtk::run_app(argc, argv, kronvik::build_app_config(), std::move(hooks));
  finished = true;
  runtime.shutdown();
  (*server)->stop();
  fs::remove_all(dir);
  if (!code) {
    std::fprintf(stderr, "the shell did not start: %s\n", code.error().c_str());
    return 101;
  }
  std::lock_guard lock(outcome.mutex);
  if (!outcome.done) {
    std::fprintf(stderr, "the page did not finish\n");
    return 102;
  }
  return check(outcome);
}
