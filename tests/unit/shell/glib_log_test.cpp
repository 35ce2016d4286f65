/*
 * Checks the writer that takes GLib and GTK log records into the program's log instead of standard
 * error. A record's domain picks a target by exact name, its GLib level maps to a log level, and
 * the message gets a "Domain: " prefix when a domain is set. Query values for code and state are
 * masked. The writer is installed at the start of each test, and a second install must not abort.
 * Structured records with an explicit message length are cut to that length.
 */
#include "shell/gtk/glib_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log_capture.hpp"

namespace kronvik::shell::gtk {
namespace {

// Listed domains map to gtk or webkit. Every other name, including an empty one, goes to
// glib_trace.
TEST(GlibLog, DomainsMapToTheLibraryTargets) {
  const struct {
    const char* domain;
    const char* target;
  } cases[] = {
      {"Gtk", "gtk"},
      {"Gdk", "gtk"},
      {"GdkPixbuf", "gtk"},
      {"Pango", "gtk"},
      {"atk-bridge", "gtk"},
      {"WebKit", "webkit"},
      {"WebKit2", "webkit"},
      {"JavaScriptCore", "webkit"},
      {"libsoup", "webkit"},
      {"GLib-Net", "webkit"},
      {"GLib", "glib_trace"},
      {"GLib-GIO", "glib_trace"},
      {"GLib-GObject", "glib_trace"},
      {"", "glib_trace"},
      {"dconf", "glib_trace"},
      // Only whole names: a longer name is another library.
      {"GtkSourceView", "glib_trace"},
      {"gtk", "glib_trace"},
  };
  for (const auto& c : cases) EXPECT_EQ(glib_domain_target(c.domain), c.target) << c.domain;
}

// Level, target and message of a captured record, with a defaulted == so whole lists of records
// can be compared.
struct Seen {
  log::Level level;
  std::string target;
  std::string message;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Flattens the capture's records into Seen values, keeping their order.
std::vector<Seen> seen(const log::Capture& capture) {
  std::vector<Seen> out;
  for (const auto& r : capture.records()) out.push_back({r.level, r.target, r.message});
  return out;
}

// Records of every level from several libraries, as the libraries emit them.
void emit_sample_records() {
  g_log("Gtk", G_LOG_LEVEL_WARNING, "Attempting to add a widget with type %s", "GtkLabel");
  g_log("Gdk", G_LOG_LEVEL_DEBUG, "%s", "frame clock tick");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "%s", "web process started");
  g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "%s", "g_file_new_for_path: assertion 'path' failed");
  // Without a domain the message has no prefix. The '%' and {} must come through as literal text,
  // not as format directives.
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", "no domain, 100% {} literal");
  g_log("libsoup", G_LOG_LEVEL_WARNING, "%s", "redirect to https://x/?code=abc&state=xyz");
}

// Even with Debug configured, only Warn and Error records from the libraries pass: the debug and
// message-level records never appear. A critical record becomes Error, and nothing may reach
// standard error.
TEST(GlibLog, RecordsReachTheLogAtTheLibraryLevelsAndNeverStandardError) {
  install_glib_log_writer();
  install_glib_log_writer();  // GLib aborts on a second writer; ours installs once

  const struct {
    const char* name;
    log::Level configured;
    std::vector<Seen> expected;
  } cases[] = {
      {"Debug: libraries still pass Warn and Error only",
       log::Level::Debug,
       {{log::Level::Warn, "gtk", "Gtk: Attempting to add a widget with type GtkLabel"},
        {log::Level::Error, "glib_trace", "GLib-GIO: g_file_new_for_path: assertion 'path' failed"},
        {log::Level::Warn, "glib_trace", "no domain, 100% {} literal"},
        {log::Level::Warn, "webkit", "libsoup: redirect to https://x/?code=***&state=***"}}},
      {"Error: only Error",
       log::Level::Error,
       {{log::Level::Error, "glib_trace",
         "GLib-GIO: g_file_new_for_path: assertion 'path' failed"}}},
      {"Off: nothing", log::Level::Off, {}},
  };
  for (const auto& c : cases) {
    log::Capture capture(c.configured);
    // Standard error is captured around the emission to prove the writer prints nothing there.
    testing::internal::CaptureStderr();
    emit_sample_records();
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen(capture), c.expected) << c.name;
    EXPECT_EQ(stderr_text, "") << c.name;
  }
}

TEST(GlibLog, StructuredRecordsWithALengthAreCut) {
  install_glib_log_writer();
  log::Capture capture(log::Level::Info);
  // The domain's -1 length marks a NUL-terminated value. The message's 20 keeps exactly "cursor
  // theme missing" (6 + 1 + 5 + 1 + 7 bytes).
  const GLogField fields[] = {
      {"GLIB_DOMAIN", "Gdk", -1},
      {"MESSAGE", "cursor theme missing, and more", 20},
  };
  g_log_structured_array(G_LOG_LEVEL_WARNING, fields, G_N_ELEMENTS(fields));
  EXPECT_EQ(seen(capture),
            (std::vector<Seen>{{log::Level::Warn, "gtk", "Gdk: cursor theme missing"}}));
}

}  // namespace
}  // namespace kronvik::shell::gtk
