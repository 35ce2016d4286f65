// The smallest GTK + WebKitGTK program that shows the same page from its folder:
// the yardstick for the shell's start time and memory.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

// Prints "painted" for each message the page sends and replies with a JS null, which resolves the
// page's awaiting promise. The flush makes the line appear at once even when stdout is a pipe.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  std::printf("painted\n");
  std::fflush(stdout);
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  // TRUE tells WebKit this handler has taken care of the reply.
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a page folder it prints usage and exits with code 2.
  if (argc < 2) {
    std::fprintf(stderr, "usage: minimal_webview PAGE_DIR\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal detail "kronvik" matches the handler name registered next, so only that channel's
  // messages arrive here.
  g_signal_connect(content, "script-message-with-reply-received::kronvik", G_CALLBACK(on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kronvik",
                                                                         nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  // A fixed 420 x 420 view inside a window that cannot be resized.
  gtk_widget_set_size_request(view, 420, 420);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window ends gtk_main, and main then returns 0.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Loads index.html from the given folder as a file URI.
  gchar* uri = g_filename_to_uri((std::string(argv[1]) + "/index.html").c_str(), nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
