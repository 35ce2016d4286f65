// The program itself, loaded by the `kronvik` launcher (main.cpp) for every start that does not
// hand over to a running instance: the Linux desktop's pieces for the start-up.
#include "app/app.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "platform/ports/paths.hpp"
#include "shell/gtk/gtk_shell.hpp"

extern "C" __attribute__((visibility("default"))) int kronvik_program_main(int argc, char** argv) {
  // Before any library reads them: every folder follows the program's rule.
  kronvik::platform::drop_unusable_xdg_variables();
  kronvik::ProgramPlatform platform;
  platform.run_shell = kronvik::shell::gtk::run_app;
  platform.make_data_protection = [] { return kronvik::platform::make_linux_data_protection(); };
  return kronvik::app_main(argc, argv, platform);
}
