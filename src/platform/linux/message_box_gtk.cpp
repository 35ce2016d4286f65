#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platform/ports/message_box.hpp"

namespace kronvik::platform {
namespace {

// GTK takes UTF-8 only; anything else is shown with replacement characters.
std::string valid_utf8(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::string(text);
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(fixed);
  g_free(fixed);
  return result;
}

void write_stderr(std::string_view caption, std::string_view text) {
  std::string line;
  line.reserve(caption.size() + text.size() + 3);
  line.append(caption).append(": ").append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void show_error_message(std::string_view caption, std::string_view text) {
  if (!gtk_init_check(nullptr, nullptr)) {
    write_stderr(caption, text);
    return;
  }
  const std::string body = valid_utf8(text);
  const std::string title = valid_utf8(caption);
  // The text goes in as the argument of "%s": it is never read as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window manager see the dialog go before the process ends.
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace kronvik::platform
