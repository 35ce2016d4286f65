/*
 * Serves the embedded Brotli-compressed page files and turns the embedded bundle into the shell's
 * AppConfig. build_app_config installs serve_page_file as the page server; it finds a file by path
 * with fallbacks, decompresses it and adds a Content-Security-Policy header to HTML responses. The
 * page server holds the bundle by reference, so the bundle has to outlive the config.
 */
#include "ui/manifest.hpp"

#include <brotli/decode.h>

#include <optional>

#include "log/logging.hpp"

namespace kronvik {
namespace {

constexpr std::string_view TARGET = "kronvik_windows::manifest";

// Linear scan with an exact byte match on the path; the first file with that path wins.
const EmbeddedFile* find_file(const EmbeddedBundle& bundle, std::string_view key) {
  for (const auto& file : bundle.files)
    if (file.path == key) return &file;
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  // The buffer is sized to the declared size, so longer decoded output fails the decoder and
  // shorter output fails the size check; both count as unreadable.
  std::string out(file.size, '\0');
  size_t size = out.size();
  auto result = BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) return std::nullopt;
  return out;
}

bool is_html(std::string_view content_type) { return content_type.starts_with("text/html"); }

}  // namespace

std::string page_content_security_policy(const EmbeddedBundle& bundle) {
  std::string policy(bundle.content_security_policy);
  // With an empty bundle policy the result starts directly with the script-src part.
  if (!policy.empty()) policy += "; ";
  policy += "script-src 'self'";
  for (auto hash : bundle.script_hashes) {
    if (hash.empty()) continue;
    policy += ' ';
    policy += hash;
  }
  return policy;
}

shell::PageResponse serve_page_file(const EmbeddedBundle& bundle, std::string_view request_path) {
  std::string key(request_path);
  if (!key.starts_with('/')) key.insert(key.begin(), '/');

  const EmbeddedFile* file = find_file(bundle, key);
  // A request for "/" tries "/.html", "//index.html", then "/index.html"; "/about" tries
  // "/about.html" and "/about/index.html" first. The break at the top stops at the first hit, so
  // only misses are logged.
  for (const std::string& candidate :
       {key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (file) break;
    log::debug(TARGET, "strona: brak pliku {}, próbuję {}", key, candidate);
    file = find_file(bundle, candidate);
  }
  // A path with no match, not even /index.html, gives an empty text/plain body rather than an
  // error.
  if (!file) return {{}, "text/plain", {}};
  auto body = decompress(*file);
  if (!body) {
    log::warn(TARGET, "strona: nie można rozpakować pliku {}", file->path);
    return {{}, "text/plain", {}};
  }
  shell::PageResponse response{std::move(*body), std::string(file->content_type), {}};
  if (is_html(file->content_type))
    response.headers.emplace_back("Content-Security-Policy", page_content_security_policy(bundle));
  return response;
}

shell::AppConfig build_app_config(const EmbeddedBundle& bundle) {
  shell::AppConfig config;
  config.identifier = bundle.identity.identifier;
  config.application_id = bundle.identity.identifier;
  config.product_name = bundle.identity.product_name;
  config.version = bundle.identity.version;
  const auto& w = bundle.window;
  config.main_window = {std::string(w.label),
                        std::string(w.url),
                        std::string(w.title),
                        w.width,
                        w.height,
                        w.center,
                        w.resizable,
                        w.maximizable,
                        w.minimizable,
                        w.closable,
                        w.visible,
                        w.focus,
                        w.devtools,
                        w.zoom_hotkeys};
  config.page = [&bundle](std::string_view path) { return serve_page_file(bundle, path); };
  config.icon_png.assign(bundle.icon_png.begin(), bundle.icon_png.end());
  for (auto permission : bundle.page_permissions)
    if (!permission.empty()) config.page_permissions.emplace_back(permission);
  return config;
}

}  // namespace kronvik
