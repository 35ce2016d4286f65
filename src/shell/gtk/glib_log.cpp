#include "shell/gtk/glib_log.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <string>

namespace kronvik::shell::gtk {
namespace {

constexpr std::string_view WINDOWING_TARGET = "gtk";
constexpr std::string_view WEBVIEW_TARGET = "webkit";
constexpr std::string_view INSTRUMENTATION_TARGET = "glib_trace";

// Domains are matched whole, or as the prefix of a family ("WebKit" covers "WebKit2").
constexpr std::array<std::string_view, 7> WINDOWING_DOMAINS = {
    "Gtk", "Gdk", "GdkPixbuf", "Pango", "Atk", "atk-bridge", "dbind"};
constexpr std::array<std::string_view, 2> WEBVIEW_DOMAIN_FAMILIES = {"WebKit", "JavaScriptCore"};
constexpr std::array<std::string_view, 2> WEBVIEW_DOMAINS = {"libsoup", "GLib-Net"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view domain) {
  for (const std::string_view name : names)
    if (domain == name) return true;
  return false;
}

// A field's text: GLib gives its length, or -1 for a text ended by a zero byte.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  if (field.length < 0) return std::string_view(text);
  return std::string_view(text, static_cast<std::size_t>(field.length));
}

}  // namespace

std::string_view glib_domain_target(std::string_view domain) noexcept {
  if (listed(WINDOWING_DOMAINS, domain)) return WINDOWING_TARGET;
  for (const std::string_view family : WEBVIEW_DOMAIN_FAMILIES)
    if (domain.starts_with(family)) return WEBVIEW_TARGET;
  if (listed(WEBVIEW_DOMAINS, domain)) return WEBVIEW_TARGET;
  return INSTRUMENTATION_TARGET;
}

log::Level glib_record_level(GLogLevelFlags flags) noexcept {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput forward_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                                     gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = field_text(fields[i]);
    } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      message = field_text(fields[i]);
    }
  }
  const log::Level level = glib_record_level(flags);
  const std::string_view target = glib_domain_target(domain);
  // Most records (debug chatter) stop here, before any text is built.
  if (!log::passes(level, target)) return G_LOG_WRITER_HANDLED;
  // The texts are the libraries' own, so they are passed as arguments, never as a format.
  if (domain.empty()) {
    log::record(level, target, message);
  } else {
    log::write(level, target, "{}: {}", domain, message);
  }
  return G_LOG_WRITER_HANDLED;
}

void install_glib_log_writer() {
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(forward_glib_record, nullptr, nullptr); });
}

}  // namespace kronvik::shell::gtk
