// Process entry of `kronvik`. A start while the program runs only hands its command line to the
// running instance over the session bus, so it loads GIO alone: GTK, WebKitGTK and the rest
// (about 200 libraries, most of a start's time) are loaded, from the program's module, only by
// a start that runs the program.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ports/paths.hpp"

namespace {

constexpr const char* PROGRAM_MODULE = "libkronvik-program.so";
constexpr const char* PROGRAM_ENTRY = "kronvik_program_main";

// <prefix>/lib/kronvik beside the launcher's <prefix>/bin, and nowhere else: a copied or linked
// launcher must not load whatever sits at some other place. /proc/self/exe names the file
// itself, so a symbolic link to the launcher still finds its own module. Named in full, since
// a sanitizer's dlopen would not search the launcher's run path. Empty when the launcher's
// own path is unknown.
std::string program_module() {
  auto dir = kronvik::platform::exe_dir();
  if (!dir) return {};
  return (dir->parent_path() / "lib" / "kronvik" / PROGRAM_MODULE).string();
}

bool instance_runs(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", KRONVIK_APPLICATION_ID), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The same application id and flags as the program's own GtkApplication, so the running
// instance receives the command line exactly as from a full start. GTK adds the start-up
// notification id to the call; so does this, from the same variable, and like GTK it drops a
// value that is not UTF-8 (a D-Bus string must be).
struct Launcher {
  GApplication parent;
};
struct LauncherClass {
  GApplicationClass parent;
};
GType launcher_get_type();
G_DEFINE_TYPE(Launcher, launcher, G_TYPE_APPLICATION)

void launcher_add_platform_data(GApplication* app, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(launcher_parent_class)->add_platform_data(app, builder);
  if (const char* startup_id = g_getenv("DESKTOP_STARTUP_ID");
      startup_id && *startup_id && g_utf8_validate(startup_id, -1, nullptr)) {
    g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id));
  }
}
void launcher_init(Launcher*) {}
void launcher_class_init(LauncherClass* cls) {
  G_APPLICATION_CLASS(cls)->add_platform_data = launcher_add_platform_data;
}

int on_local_command_line(GApplication*, GApplicationCommandLine*, gpointer became_primary) {
  *static_cast<bool*>(became_primary) = true;
  return 0;
}

// Hands the command line over; false when the running instance ended in the meantime and this
// process got the name instead (released again when the application is freed).
bool hand_over(int argc, char** argv, int& status) {
  bool became_primary = false;
  auto* app = static_cast<GApplication*>(g_object_new(launcher_get_type(), "application-id",
                                                      KRONVIK_APPLICATION_ID, "flags",
                                                      G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
  g_signal_connect(app, "command-line", G_CALLBACK(on_local_command_line), &became_primary);
  status = g_application_run(app, argc, argv);
  g_object_unref(app);
  return !became_primary;
}

}  // namespace

int main(int argc, char** argv) {
  kronvik::platform::drop_unusable_xdg_variables();
  // Kept for the whole run: the program's GtkApplication uses this same connection.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      bus && instance_runs(bus)) {
    int status = 0;
    if (hand_over(argc, argv, status)) return status;
  }
  const std::string module = program_module();
  if (module.empty()) {
    std::fprintf(stderr,
                 "kronvik: cannot find the program: the launcher's own path "
                 "(/proc/self/exe) is unknown\n");
    return EXIT_FAILURE;
  }
  // Any other trouble with the file is dlopen's to describe.
  std::error_code error;
  if (!std::filesystem::exists(module, error) && !error) {
    std::fprintf(stderr, "kronvik: cannot find the program: %s is missing\n", module.c_str());
    return EXIT_FAILURE;
  }
  void* program = dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
  auto* entry = program ? reinterpret_cast<int (*)(int, char**)>(dlsym(program, PROGRAM_ENTRY))
                        : nullptr;
  if (!entry) {
    std::fprintf(stderr, "kronvik: cannot load the program %s: %s\n", module.c_str(), dlerror());
    return EXIT_FAILURE;
  }
  return entry(argc, argv);
}
