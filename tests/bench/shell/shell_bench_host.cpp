// The GTK shell with a small page, showing its window at once; prints "painted" when
// the page reports its first frame.
#include <chrono>
#include <cstdio>

#include "ui/manifest.hpp"
#include "ui/window.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace {
const auto STARTED = std::chrono::steady_clock::now();
double elapsed_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - STARTED)
      .count();
}
}  // namespace

int main(int argc, char** argv) {
  namespace shell = kronvik::shell;
  shell::Hooks hooks;
  hooks.setup = [](shell::Shell& s) {
    std::printf("setup %.1f\n", elapsed_ms());
    kronvik::show_main_window(s, kronvik::show_reason::APP_START);
  };
  hooks.invoke_handler = [](shell::Shell&, shell::CommandCall& call) {
    if (call.name() != "painted") return false;
    std::printf("painted %.1f\n", elapsed_ms());
    std::fflush(stdout);
    call.resolve(nullptr);
    return true;
  };
  hooks.on_close_requested = kronvik::on_close_requested;
  auto code = shell::gtk::run_app(argc, argv, kronvik::build_app_config(), std::move(hooks));
  return code ? *code : 101;
}
