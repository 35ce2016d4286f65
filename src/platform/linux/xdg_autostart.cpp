/*
 * Keeps the program's XDG autostart entry, a desktop key file in the config base's autostart
 * folder. write turns command text into a quoted and escaped Exec line; in that text the first
 * argument sits in double quotes and the rest are split at blanks. read turns the Exec line back
 * into command text, and remove deletes the file. Each call resolves the path anew through file(),
 * which prefers file_ when it is set.
 */
#include "platform/linux/xdg_autostart.hpp"

#include <glib.h>

#include <memory>

#include "platform/ports/files.hpp"
#include "platform/ports/paths.hpp"

namespace kronvik::platform {

namespace {

constexpr std::string_view GROUP = "Desktop Entry";
constexpr std::string_view NO_FOLDER_TEXT =
    "nie można ustalić folderu konfiguracji (brak XDG_CONFIG_HOME i HOME)";
// Characters that make an Exec argument need quotes.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

// These deleters let unique_ptr free glib objects with glib's own free functions on every return
// path.
struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct CharsDeleter {
  void operator()(gchar* text) const { g_free(text); }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The key file's escaping of a string value.
std::string escape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Only a space at the first character is escaped, as \s, since a key file trims the leading
    // blanks of a value; backslash, newline, tab and return are escaped everywhere.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == ' ' && i == 0)
      out += "\\s";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> autostart_file_path() {
  auto config = resolve_app_dir(env_var("XDG_CONFIG_HOME"), env_var("HOME"), ".config");
  if (!config) return std::nullopt;
  // resolve_app_dir ends the path in APP_IDENTIFIER, so its parent is the config base. With only
  // HOME=/home/u set, the file is /home/u/.config/autostart/AUTOSTART_FILE_NAME.
  return config->parent_path() / "autostart" / AUTOSTART_FILE_NAME;
}

std::vector<std::string> command_text_args(std::string_view text) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size()) break;
    // A double quote groups everything up to the next one, with no escapes; an unclosed quote runs
    // to the end of the text.
    if (text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      args.emplace_back(text.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      std::size_t end = i;
      while (end < text.size() && !is_blank(text[end])) ++end;
      args.emplace_back(text.substr(i, end - i));
      i = end;
    }
  }
  return args;
}

std::string command_text_from_args(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Only the first argument is quoted, the form that command_text_args reads back as one
    // argument.
    if (i == 0) {
      text += '"' + args[i] + '"';
    } else {
      text += ' ';
      text += args[i];
    }
  }
  return text;
}

std::string exec_from_args(const std::vector<std::string>& args) {
  std::string exec;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument is always quoted; later ones are quoted only when empty or holding a
    // RESERVED character. For example, /opt/k app/kv and --min give "/opt/k app/kv" --min.
    const bool quote = i == 0 || arg.empty() || arg.find_first_of(RESERVED) != std::string::npos;
    if (i > 0) exec += ' ';
    if (quote) exec += '"';
    for (const char c : arg) {
      // Every percent sign is doubled, inside quotes or not, and inside quotes the four characters
      // below get a backslash.
      if (c == '%') {
        exec += "%%";
      } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
        exec += '\\';
        exec += c;
      } else {
        exec += c;
      }
    }
    if (quote) exec += '"';
  }
  return exec;
}

std::vector<std::string> args_from_exec(std::string_view exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < exec.size() && is_blank(exec[i])) ++i;
    if (i >= exec.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < exec.size() && (quoted || !is_blank(exec[i]))) {
      const char c = exec[i];
      // Quotes toggle and may sit mid-argument, so a"b c"d gives the one argument ab cd. A
      // backslash escapes only inside quotes; outside them it stays as it is.
      if (c == '"') {
        quoted = !quoted;
        ++i;
      } else if (quoted && c == '\\' && i + 1 < exec.size()) {
        arg += exec[i + 1];
        i += 2;
      } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
        arg += '%';
        i += 2;
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string autostart_file_text(std::string_view command_text) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Kronvik\n";
  text += "Comment=Uruchamia Kronvik razem z sesją pulpitu\n";
  // The command text is split, rebuilt with Exec quoting, then escaped for the key file; read
  // undoes these steps in reverse.
  text += "Exec=" + escape_value(exec_from_args(command_text_args(command_text))) + "\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

std::expected<std::filesystem::path, std::string> XdgAutostartEntry::file() const {
  if (file_) return *file_;
  if (auto path = autostart_file_path()) return *path;
  return std::unexpected(std::string(NO_FOLDER_TEXT));
}

std::expected<std::optional<std::string>, std::string> XdgAutostartEntry::read() {
  auto path = file();
  if (!path) return std::unexpected(path.error());
  auto bytes = read_file(*path);
  if (!bytes) {
    // A missing file means there is no entry, not an error.
    if (bytes.error().not_found()) return std::optional<std::string>();
    return std::unexpected(bytes.error().message);
  }
  std::unique_ptr<GKeyFile, KeyFileDeleter> keys(g_key_file_new());
  GError* raw_error = nullptr;
  if (!g_key_file_load_from_data(keys.get(), bytes->data(), bytes->size(), G_KEY_FILE_NONE,
                                 &raw_error)) {
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    return std::unexpected(std::string("nieprawidłowy wpis autostartu: ") + error->message);
  }
  const std::string group(GROUP);
  // An entry the desktop skips does not start the program: it counts as absent.
  const auto flag = [&](const char* key, bool fallback) {
    GError* flag_error = nullptr;
    const gboolean value = g_key_file_get_boolean(keys.get(), group.c_str(), key, &flag_error);
    // A missing key, or a value that is not a boolean, gives the fallback.
    if (flag_error != nullptr) {
      g_error_free(flag_error);
      return fallback;
    }
    return value != FALSE;
  };
  if (flag("Hidden", false) || !flag("X-GNOME-Autostart-enabled", true))
    return std::optional<std::string>();
  std::unique_ptr<gchar, CharsDeleter> exec(
      g_key_file_get_string(keys.get(), group.c_str(), "Exec", nullptr));
  // An entry without Exec still counts as present, with empty command text.
  if (!exec) return std::optional<std::string>(std::string());
  return std::optional<std::string>(command_text_from_args(args_from_exec(exec.get())));
}

std::expected<void, std::string> XdgAutostartEntry::write(std::string_view command_text) {
  auto path = file();
  if (!path) return std::unexpected(path.error());
  // The folder is made with PRIVATE_DIR_MODE, and the file is then written through
  // write_file_atomic with PRIVATE_FILE_MODE.
  if (auto made = make_dirs(path->parent_path(), PRIVATE_DIR_MODE); !made)
    return std::unexpected(made.error().message);
  if (auto written = write_file_atomic(*path, autostart_file_text(command_text), PRIVATE_FILE_MODE);
      !written)
    return std::unexpected(written.error().message);
  return {};
}

std::expected<void, std::string> XdgAutostartEntry::remove() {
  auto path = file();
  if (!path) return std::unexpected(path.error());
  // A file that is already gone counts as removed, so removing twice succeeds.
  if (auto deleted = delete_file(*path); !deleted && !deleted.error().not_found())
    return std::unexpected(deleted.error().message);
  return {};
}

AutostartEntry& autostart_entry() {
  static XdgAutostartEntry entry;
  return entry;
}

}  // namespace kronvik::platform
