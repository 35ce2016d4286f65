// The floor for the whole program: the smallest single-instance GTK + WebKitGTK program that
// shows the same page in a 420 x 420 window. --hidden starts it with the window hidden; a
// second start hands over to the running instance, which shows its window; closing the
// window hides it. Prints "loaded" when the page has loaded. A stand-in bridge answers the
// page's calls as a signed-out program does, so that both show the page in the same state.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

GtkWidget* window = nullptr;

const char* answer_for(const std::string& cmd) {
  if (cmd == "plugin:app_version") return R"({"ok":true,"value":"1.0.0"})";
  if (cmd == "session_info") {
    return R"({"ok":true,"value":{"logged_in":false,"firstname":null,"lastname":null}})";
  }
  return R"({"ok":true,"value":null})";
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer) {
  std::string cmd;
  if (jsc_value_is_object(message)) {
    JSCValue* value = jsc_value_object_get_property(message, "cmd");
    gchar* text = jsc_value_to_string(value);
    cmd = text ? text : "";
    g_free(text);
    g_object_unref(value);
  }
  // The page's bridge reads the envelope from its JSON text, as the program sends it.
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), answer_for(cmd));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded\n");
  std::fflush(stdout);
}

int on_command_line(GApplication* app, GApplicationCommandLine* line, gpointer) {
  if (window) {  // a second start, or a start by the same process
    gtk_window_present(GTK_WINDOW(window));
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::string url;
  bool hidden = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hidden") == 0) {
      hidden = true;
    } else {
      url = argv[i];
    }
  }
  g_strfreev(argv);
  if (url.empty()) {
    g_application_command_line_printerr(line, "usage: minimal_app [--hidden] URL\n");
    return 2;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::kronvik",
                   G_CALLBACK(on_bridge_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kronvik",
                                                                         nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  window = gtk_application_window_new(GTK_APPLICATION(app));
  gtk_window_set_title(GTK_WINDOW(window), "Kronvik");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(view, 420, 420);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  if (!hidden) gtk_widget_show(window);
  g_application_hold(app);  // runs on with the window hidden
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  GtkApplication* app =
      gtk_application_new("org.kronvik.bench.MinimalApp", G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
