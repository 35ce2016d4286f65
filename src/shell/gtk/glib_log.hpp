#pragma once
// GLib's log records go into the program's log. GLib, GIO, GObject, GTK, GDK, WebKitGTK and
// every other library that logs through GLib would otherwise print to standard error, which
// nobody reads; here they become records of the library targets (log/log_setup.hpp), held
// at those targets' levels and masked like every other line.
#include <glib.h>

#include <string_view>

#include "log/logging.hpp"

namespace kronvik::shell::gtk {

// The library target of a GLib log domain: "gtk" (windowing: GTK, GDK, GdkPixbuf, Pango,
// ATK and its bridge), "webkit" (webview: WebKitGTK, JavaScriptCore and their network
// layer, libsoup and GLib-Net), "glib_trace" for GLib itself (GLib, GLib-GIO, GLib-GObject)
// and for every other or missing domain.
std::string_view glib_domain_target(std::string_view domain) noexcept;

// ERROR and CRITICAL are Error, WARNING is Warn, MESSAGE and INFO are Info, DEBUG is Debug.
log::Level glib_record_level(GLogLevelFlags flags) noexcept;

// The writer: one record per GLib record, "{domain}: {message}" (the bare message without a
// domain), under glib_domain_target. Always reports the record handled, so GLib prints
// nothing itself. A fatal record still ends the process after it: GLib does that, and the
// facility has written the line by then.
GLogWriterOutput forward_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                                     gpointer user_data);

// Installs forward_glib_record as GLib's writer. GLib takes one writer per process and
// aborts on a second; later calls here do nothing. Call before GTK starts.
void install_glib_log_writer();

}  // namespace kronvik::shell::gtk
