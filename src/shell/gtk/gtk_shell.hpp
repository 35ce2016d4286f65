#pragma once
// The window shell on the Linux desktop: GtkApplication (single instance with
// command-line forwarding), one GTK window with a WebKitGTK view serving the embedded
// page from the kronvik:// scheme, the command bridge over a script message handler
// with reply, the tray as a StatusNotifierItem, libnotify toasts.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <string>

#include "shell/shell.hpp"

namespace kronvik::shell::gtk {

// URI scheme of the page and the one origin whose calls are accepted.
inline constexpr const char* PAGE_SCHEME = "kronvik";
inline constexpr const char* PAGE_ORIGIN = "kronvik://localhost";
// Name of the script message handler: window.webkit.messageHandlers.kronvik.
inline constexpr const char* BRIDGE_HANDLER = "kronvik";

// Runs the application on the calling (main) thread: registers the single instance,
// creates the hidden main window with its page, runs hooks.setup, then the main loop
// until Shell::exit. A second start hands its arguments to the running instance and
// returns 0 without creating anything. Returns the exit code, or the error when the
// shell cannot start (no display, no registration): nothing ran then.
std::expected<int, std::string> run_app(int argc, char** argv, AppConfig config, Hooks hooks);

// Native handles of a window of this shell (main thread only; tests, diagnostics).
GtkWindow* native_window(Window& window);
WebKitWebView* native_webview(Window& window);

// "major.minor.micro" of the WebKitGTK library in use.
std::string webkit_version_text();

}  // namespace kronvik::shell::gtk
