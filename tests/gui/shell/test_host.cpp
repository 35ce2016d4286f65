// Test host of the GTK shell: runs the real shell with the placeholder page and a small
// command handler, prints what happens as JSON lines on standard output, and takes
// control lines on standard input (state, show, close, emit, notify, navigate, gtk-warning,
// quit).
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "log/log_setup.hpp"
#include "ui/manifest.hpp"
#include "ui/webview_monitor.hpp"
#include "ui/window.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace {

using kronvik::shell::Json;
namespace shell = kronvik::shell;

// Guards standard output so that lines written from the main loop, from the detached tray thread
// in control and from the echo thread in handle never interleave.
std::mutex out_mutex;
// Writes one event as a single JSON line. An indent of -1 keeps it on one line.
// error_handler_t::replace substitutes invalid UTF-8, for example from a title or URI, instead of
// throwing. std::endl flushes, so the driver reads each event as soon as it is written.
void emit_line(const Json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// Builds a snapshot of the main window for the "state" verb. Without a main window the answer is
// only {"window": false}. Visibility and focus count as false when the shell cannot tell. Screen
// size comes from the default display's primary monitor.
Json window_state(shell::Shell& s) {
  shell::Window* window = s.find_window("main");
  if (!window) return {{"event", "state"}, {"window", false}};
  GtkWindow* native = shell::gtk::native_window(*window);
  GtkWidget* view = GTK_WIDGET(shell::gtk::native_webview(*window));
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(native, &x, &y);
  gtk_window_get_size(native, &w, &h);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  return {{"event", "state"},
          {"visible", window->is_visible().value_or(false)},
          {"active", window->is_focused().value_or(false)},
          {"content_width", gtk_widget_get_allocated_width(view)},
          {"content_height", gtk_widget_get_allocated_height(view)},
          {"window_width", w},
          {"window_height", h},
          {"x", x},
          {"y", y},
          {"screen_width", screen.width},
          {"screen_height", screen.height},
          {"resizable", static_cast<bool>(gtk_window_get_resizable(native))},
          {"title", gtk_window_get_title(native)},
          {"uri", webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view))}};
}

// Handles one control line. The first word is the verb and the rest is its argument. The main
// window is looked up once, so "close" and "navigate" do nothing without it but still answer
// "done". Unknown verbs also just answer "done".
void control(shell::Shell& s, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string rest;
  // Skipping the whitespace first makes rest start at the argument. For example, `emit tick
  // {"n":1}` gives verb "emit" and rest `tick {"n":1}`.
  std::getline(in >> std::ws, rest);
  shell::Window* window = s.find_window("main");
  if (verb == "state") {
    emit_line(window_state(s));
  } else if (verb == "show") {
    kronvik::show_main_window(s, "test");
  } else if (verb == "close" && window) {
    gtk_window_close(shell::gtk::native_window(*window));
  } else if (verb == "emit") {
    // From another thread: the shell carries it to the main loop.
    auto space = rest.find(' ');
    // With no space, substr(0, npos) takes all of rest as the name. So "emit ping" sends "ping"
    // with a null payload.
    std::string name = rest.substr(0, space);
    Json payload = space == std::string::npos ? Json(nullptr) : Json::parse(rest.substr(space + 1));
    // Joined at once, unlike the tray thread below, so the "done" line for emit follows the return
    // of emit_event.
    std::thread([&s, name, payload] { (void)s.emit_event(name, payload); }).join();
  } else if (verb == "notify") {
    // The title is the argument. The body is fixed and holds markup and an ampersand.
    kronvik::show_notification(s, rest, "Treść <b>pogrubiona</b> & więcej");
  } else if (verb == "navigate" && window) {
    // Loads the URI straight into the web view, without going through the shell.
    webkit_web_view_load_uri(shell::gtk::native_webview(*window), rest.c_str());
  } else if (verb == "tray") {
    // From another thread, as a command task would: the shell carries the calls to the
    // main loop and waits, so this thread must not be joined from the main loop.
    std::thread([&s, tooltip = rest] {
      // The tray is absent if create_tray failed in setup. Then only "done" is printed.
      if (shell::Tray* tray = s.find_tray("main")) {
        (void)tray->set_tooltip(tooltip);
        (void)tray->set_menu(
            {{shell::MenuItem::item("open", "Otwórz Kronvik"), shell::MenuItem::separator(),
              shell::MenuItem::item("break_start", "Przerwa"),
              shell::MenuItem::item("clock_out", "Clock-out"), shell::MenuItem::separator(),
              shell::MenuItem::item("quit", "Zakończ")}});
      }
      // The tray's "done" comes from this thread after both tray calls returned. The driver must
      // wait for it rather than for control to return.
      emit_line({{"event", "done"}, {"verb", "tray"}});
    }).detach();
    // Returns early so the shared "done" at the end is not printed a second time for "tray".
    return;
  } else if (verb == "gtk-warning") {
    // A real warning of GTK itself: a widget added to a second container while it is still
    // inside the first. Then a debug record of the same library, which the log must hold
    // back at every level.
    GtkWidget* first = g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    // Both boxes are sunk so this code owns their references. They are released by the unrefs
    // after destroy.
    GtkWidget* second = g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    GtkWidget* label = gtk_label_new("x");
    gtk_container_add(GTK_CONTAINER(first), label);
    // The label already has first as its parent, so this second add is what makes GTK warn.
    gtk_container_add(GTK_CONTAINER(second), label);
    // Logged under the "Gtk" domain at debug level, through the same g_log path as GTK's own
    // records.
    g_log("Gtk", G_LOG_LEVEL_DEBUG, "%s", "debug record of the windowing layer");
    gtk_widget_destroy(first);
    gtk_widget_destroy(second);
    // Drops the references taken by g_object_ref_sink. gtk_widget_destroy alone would not free the
    // sunk boxes.
    g_object_unref(first);
    g_object_unref(second);
  } else if (verb == "quit") {
    // Only asks the loop to exit. The "done" line below is still printed.
    s.exit(0);
  }
  // Every verb ends here except "tray", including unknown verbs.
  emit_line({{"event", "done"}, {"verb", verb}});
}

// GLib watch on standard input that reads one line per call. Returning G_SOURCE_CONTINUE keeps the
// watch for the next line.
gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* s = static_cast<shell::Shell*>(data);
  if (condition & G_IO_IN) {
    gchar* text = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) == G_IO_STATUS_NORMAL &&
        text) {
      std::string line(text, length);
      g_free(text);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      control(*s, line);
      return G_SOURCE_CONTINUE;
    }
  }
  // Reached on HUP or ERR without IN, and on any read that does not yield a line. The watch is
  // removed and the app exits with 0.
  s->exit(0);  // standard input closed: the driver is gone
  return G_SOURCE_REMOVE;
}

// Page commands of the test host. Any other name returns false, so this host does not handle that
// call.
bool handle(shell::Shell&, shell::CommandCall& call) {
  if (call.name() == "report") {
    // The page's own arguments become the output line, with "event" set, or overwritten, to
    // "page".
    Json line = call.args();
    line["event"] = "page";
    emit_line(line);
    call.resolve(nullptr);
    return true;
  }
  if (call.name() == "echo") {
    // Answered from another thread, as the program's task commands are.
    std::thread([call = std::move(call)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      call.resolve(call.args());
    }).detach();
    return true;
  }
  if (call.name() == "fail") {
    // Rejects with an object of the same code/kind/message shape the program's errors use.
    call.reject(shell::Rejection::object(
        {{"code", "NOT_ALLOWED"}, {"kind", "api"}, {"message", "Brak uprawnień."}}));
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Logging is set up at Debug level only when KRONVIK_TEST_LOGS names a directory. Otherwise no
  // log facility is set up here.
  const char* logs = std::getenv("KRONVIK_TEST_LOGS");
  if (logs) {
    kronvik::log::LogSettings settings;
    settings.level = kronvik::log::Level::Debug;
    settings.logs_dir = logs;
    kronvik::log::setup_log_facility(settings);
  }
  auto config = kronvik::build_app_config();
  // Lets the driver replace the application id that build_app_config chose.
  if (const char* id = std::getenv("KRONVIK_TEST_APP_ID")) config.application_id = id;

  shell::Hooks hooks;
  hooks.setup = [](shell::Shell& s) {
    kronvik::attach_process_failed_monitor(s);
    shell::Window* window = s.find_window("main");
    auto data_dir = s.local_data_dir();
    emit_line({{"event", "setup"},
               {"has_window", window != nullptr},
               {"visible", window && window->is_visible().value_or(true)},
               {"webview_version", s.webview_version()},
               {"data_dir", data_dir ? data_dir->string() : ""},
               {"icon", s.app_icon_image() ? s.app_icon_image()->width : 0}});
    shell::TrayOptions tray;
    tray.tooltip = "Kronvik";
    tray.menu = {{shell::MenuItem::item("open", "Otwórz Kronvik"), shell::MenuItem::separator(),
                  shell::MenuItem::item("quit", "Zakończ")}};
    tray.icon = s.app_icon_image();
    // Every menu id is reported, but only "open" shows the window. "quit" is only reported here.
    tray.on_menu_event = [&s](const std::string& id) {
      emit_line({{"event", "tray-menu"}, {"id", id}});
      if (id == "open") kronvik::show_main_window(s, kronvik::show_reason::TRAY_MENU_OPEN);
    };
    tray.on_icon_event = [&s](const shell::TrayIconEvent& e) {
      // Only a left-button click on its release counts. Presses and other kinds are reported with
      // false.
      bool left_up = e.kind == shell::TrayIconEvent::Kind::Click &&
                     e.button == shell::TrayIconEvent::Button::Left &&
                     e.state == shell::TrayIconEvent::State::Up;
      emit_line({{"event", "tray-icon"}, {"left_click_release", left_up}});
      if (left_up) kronvik::show_main_window(s, kronvik::show_reason::TRAY_ICON_CLICK);
    };
    // A tray failure is printed with its error, and setup continues without a tray.
    auto created = s.create_tray(std::move(tray));
    emit_line({{"event", "tray"},
               {"ok", created.has_value()},
               {"error", created ? "" : created.error()}});

    GIOChannel* in = g_io_channel_unix_new(0);
    // HUP and ERR are watched too, so closing standard input reaches on_stdin and ends the app.
    // The watch keeps its own channel reference, so it outlives the unref below.
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &s);
    g_io_channel_unref(in);
  };
  hooks.invoke_handler = handle;
  hooks.on_close_requested = kronvik::on_close_requested;
  hooks.on_second_instance = [](shell::Shell& s, const std::vector<std::string>& args,
                                const std::string& cwd) {
    emit_line({{"event", "second-instance"}, {"args", args}, {"cwd", cwd}});
    kronvik::show_main_window(s, kronvik::show_reason::SECOND_START);
  };
  hooks.on_run_event = [](shell::Shell&, shell::RunEvent) { emit_line({{"event", "exit"}}); };
  auto code = shell::gtk::run_app(argc, argv, std::move(config), std::move(hooks));
  // Flushes buffered log records before returning, on both the success and the failure path.
  kronvik::log::flush_log();
  if (!code) {
    std::fprintf(stderr, "the shell did not start: %s\n", code.error().c_str());
    // 101 means the shell never started. Otherwise the shell's own exit code is returned.
    return 101;
  }
  return *code;
}
