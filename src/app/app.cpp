#include "app/app.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "commands/commands.hpp"
#include "log/log_setup.hpp"
#include "ui/manifest.hpp"
#include "log/panic_hook.hpp"
#include "log/redact.hpp"
#include "app/run_marker.hpp"
#include "ui/window.hpp"
#include "platform/ports/message_box.hpp"
#include "platform/ports/paths.hpp"
#include "platform/ports/panic.hpp"
#include "platform/ports/thread_spawn.hpp"
#include "runtime/runtime.hpp"

namespace kronvik {
namespace {

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Ends the process without running destructors: background tasks may still be in flight,
// and nothing of them needs tearing down.
[[noreturn]] void end_process(int code) {
  log::flush_log();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

std::optional<std::filesystem::path> run_marker_path() {
  auto folder = log::logs_dir();
  if (!folder) return std::nullopt;
  return *folder / RUN_MARKER_FILE_NAME;
}

shell::Hooks make_hooks(SetupInputs inputs, std::shared_ptr<SetupServices> services) {
  shell::Hooks hooks;
  const auto marker_path = inputs.marker_path;  // the run-event callback's own copy
  auto pending = std::make_shared<std::optional<SetupInputs>>(std::move(inputs));
  hooks.setup = [pending, services](shell::Shell& shell) {
    if (!pending->has_value()) return;  // once per process
    SetupInputs taken = std::move(**pending);
    pending->reset();
    if (auto done = setup_app(shell, std::move(taken), *services); !done) {
      platform::panic(
          fmt::format("krok przygotowania aplikacji nie powiódł się: {}", done.error()));
    }
  };
  hooks.invoke_handler = [](shell::Shell& shell, shell::CommandCall& call) {
    return invoke_handler(shell, call);
  };
  hooks.on_close_requested = [](shell::Shell& shell, shell::Window& window,
                                shell::CloseRequest& request) {
    on_close_requested(shell, window, request);
  };
  hooks.on_second_instance = [](shell::Shell& shell, const std::vector<std::string>& args,
                                const std::string&) { on_second_instance(shell, args); };
  hooks.on_run_event = [marker_path](shell::Shell&, shell::RunEvent event) {
    on_run_event(marker_path, event);
  };
  return hooks;
}

shell::AppConfig build_context_on_thread(const std::function<shell::AppConfig()>& build) {
  std::optional<shell::AppConfig> context;
  std::optional<std::string> panic;
  auto ran = platform::run_on_thread(CONTEXT_THREAD_NAME, CONTEXT_THREAD_STACK_SIZE, [&] {
    try {
      context = build();
    } catch (...) {
      // Recorded like any panic, with this thread's name; the main thread ends the process.
      panic = log::describe_panic(std::current_exception());
      log::write_panic_record(log::panic_thread_label(), *panic);
    }
  });
  if (!ran)
    platform::panic(fmt::format("unable to create thread with 8MiB stack: {}", ran.error()));
  if (panic || !context) {
    std::string detail = panic.value_or("no context");
    for (char& c : detail) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    const std::string line = fmt::format("{}: {}", CONTEXT_PANIC_TEXT, detail);
    write_stderr_line(redact_secrets(line).view());
    end_process(CONTEXT_PANIC_EXIT_CODE);
  }
  return std::move(*context);
}

int app_main(int argc, char** argv, const ProgramPlatform& platform) {
  // 1. Every panic from here on leaves a record.
  log::install_panic_hook();
  // 2. Before the configuration: a new version cleans up even when the file then fails. A
  // start at the same moment waits for this one's run marker (or hand-over) before its own.
  platform::FileLock start_lock = lock_start(platform::data_dir());
  std::optional<UpgradeOutcome> upgrade = upgrade_data_folder();
  // Half-written state files of a run that was killed mid-write.
  remove_leftover_temp_files();
  // 3. Configuration; a bad file is the one start-up failure the employee is shown.
  auto config = load_oauth_config();
  if (!config) {
    start_lock.release();  // every start shows its own message, none waits behind another's
    const std::string text = std::string(CONFIG_ERROR_PREFIX) + config.error();
    log::append_log_line(text);
    platform::show_error_message(APP_CAPTION, text);
    return 0;
  }
  // 4. The one HTTPS client, on the runtime that runs every task until the process ends.
  auto* runtime = new rt::Runtime();  // never destroyed: the process ends around it
  http::ClientOptions client_options;
  client_options.timeout = std::chrono::seconds(30);
  client_options.user_agent = "Kronvik-Windows/1.0.0";
  auto client = http::Client::build(*runtime, client_options);
  if (!client) platform::panic(fmt::format("nie można utworzyć klienta HTTP: {}", client.error()));
  // 5.-6. Log level and the run marker's place.
  const log::Level level = read_log_level();
  std::optional<std::filesystem::path> marker_path = run_marker_path();
  // 7. The facilities in their order: the single instance is the shell's first act in
  // run_shell; the log facility is set up here; the opener and notifications are the
  // shell's own. Then the hooks with the setup step's inputs.
  log::setup_log_facility(level);
  auto services = std::make_shared<SetupServices>();
  services->runtime = runtime;
  services->protection = platform.make_data_protection().release();  // lives until the end
  services->args.assign(argv, argv + argc);
  services->start_lock = std::move(start_lock);
  shell::Hooks hooks = make_hooks(SetupInputs{level, std::move(*config), std::move(marker_path),
                                              std::move(upgrade), std::move(*client)},
                                  services);
  // 8. The generated context, on its own thread with a large stack.
  shell::AppConfig context = build_context_on_thread(
      platform.build_context ? platform.build_context : [] { return build_app_config(); });
  // 9.-10. Build and run; the exit event has been handled when the run returns.
  auto ran = platform.run_shell(argc, argv, std::move(context), std::move(hooks));
  if (!ran) platform::panic(fmt::format("błąd uruchamiania aplikacji Kronvik: {}", ran.error()));
  end_process(*ran);
}

}  // namespace kronvik
