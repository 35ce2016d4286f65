#pragma once
// The application manifest: identity, the main window, the page's content security
// policy and permissions, the window icon and the embedded page files. All of it is
// compiled in by the build (kronvik_embed); nothing is read at run time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace kronvik {

struct ManifestIdentity {
  std::string_view identifier;    // name of the data folder
  std::string_view product_name;  // title of the main window
  std::string_view version;       // answered to the page
  std::string_view description;
  std::string_view package_name;
};

struct ManifestWindow {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  int width;
  int height;
  bool center;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool visible;
  bool focus;
  bool devtools;
  bool zoom_hotkeys;
};

// One page file, stored Brotli-compressed.
struct EmbeddedFile {
  std::string_view path;  // key, begins with "/"
  std::string_view content_type;
  std::span<const std::uint8_t> compressed;
  std::size_t size;  // after decompression
};

struct EmbeddedBundle {
  ManifestIdentity identity;
  ManifestWindow window;
  // The policy without script-src; script-src is added per HTML answer.
  std::string_view content_security_policy;
  std::span<const std::string_view> page_permissions;
  std::span<const EmbeddedFile> files;
  // 'sha256-…' of each served script, computed from the bytes as served.
  std::span<const std::string_view> script_hashes;
  std::span<const std::uint8_t> icon_png;
};

// Defined by the generated source of the page library that the program links.
const EmbeddedBundle& embedded_bundle();

// The policy sent with HTML answers: the manifest's directives, then
// "script-src 'self'" followed by the script hashes.
std::string page_content_security_policy(const EmbeddedBundle& bundle);

// Serving a page file: the key (with a leading "/") as given, then key + ".html",
// key + "/index.html", and last "/index.html"; each fallback is logged at Debug.
// Content-Security-Policy only on HTML answers. A missing index.html or a stored file
// that does not decompress gives a 404-like empty answer with content type text/plain.
shell::PageResponse serve_page_file(const EmbeddedBundle& bundle, std::string_view request_path);

// The shell's description of the application, built from the bundle.
shell::AppConfig build_app_config(const EmbeddedBundle& bundle);
inline shell::AppConfig build_app_config() { return build_app_config(embedded_bundle()); }

}  // namespace kronvik
