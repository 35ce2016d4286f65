// Serving the embedded page: lookup order, content types, the policy on HTML only,
// and bytes that come back exactly as they were in the page folder.
#include "ui/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kronvik {
namespace {

const EmbeddedBundle& bundle() { return embedded_bundle(); }

std::string fixture_file(const std::string& relative) {
  // Binary mode keeps the bytes as they are on disk, so bodies compare byte for byte with what was
  // served.
  std::ifstream in(std::string(KRONVIK_PAGE_FIXTURE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the value of the first header whose name matches exactly, case included, or nullopt when
// there is none.
std::optional<std::string> header(const shell::PageResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

TEST(ServePageFile, LookupOrderFallsBackToIndex) {
  struct Case {
    std::string_view request;
    std::string served;  // file of the fixture folder
    std::string_view content_type;
  };
  // The cases show the lookup order: the exact key, then key + ".html", then key + "/index.html",
  // and otherwise index.html. "" and "/" both serve the index, and a request without a leading "/"
  // gains one. A trailing "/" after a file name falls back to the index.
  const Case cases[] = {
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/settings", "settings/index.html", "text/html"},  // key + "/index.html"
      {"/about", "about.html", "text/html"},              // key + ".html" first
      {"/nowhere/at/all", "index.html", "text/html"},
      {"assets/app.js", "assets/app.js", "text/javascript"},  // key gains its "/"
      {"/assets/app.css", "assets/app.css", "text/css"},
      {"/assets/font.woff2", "assets/font.woff2", "font/woff2"},
      {"/assets/app.js/", "index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto response = serve_page_file(bundle(), c.request);
    EXPECT_EQ(response.body, fixture_file(c.served));
    EXPECT_EQ(response.content_type, c.content_type);
  }
}

TEST(ServePageFile, PolicyOnlyOnHtmlWithTheScriptHash) {
  const std::string expected =
      "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; connect-src "
      "'none'; script-src 'self' 'sha256-zXJlTrB3GyiZF2fEbNxuEbSGj0IaPAM9rQTZfHtoRoA='";
  // HTML answers carry the policy, the directory-index route included; the script hash is compared
  // as a literal.
  EXPECT_EQ(header(serve_page_file(bundle(), "/"), "Content-Security-Policy"), expected);
  EXPECT_EQ(header(serve_page_file(bundle(), "/settings"), "Content-Security-Policy"), expected);
  for (auto path : {"/assets/app.js", "/assets/app.css", "/assets/font.woff2"}) {
    SCOPED_TRACE(path);
    // Files that are not HTML get no headers at all, not merely no policy.
    EXPECT_TRUE(serve_page_file(bundle(), path).headers.empty());
  }
}

TEST(ServePageFile, FilesAreStoredCompressed) {
  for (const auto& file : bundle().files) {
    SCOPED_TRACE(file.path);
    // file.path starts with "/", which is stripped to name the fixture file; file.size must equal
    // the uncompressed length.
    EXPECT_EQ(file.size, fixture_file(std::string(file.path.substr(1))).size());
    if (file.path.ends_with(".html")) {
      // Only HTML files are required to be smaller once compressed.
      EXPECT_LT(file.compressed.size(), file.size);
    }
  }
}

TEST(BuildAppConfig, TakesTheManifest) {
  auto config = build_app_config(bundle());
  EXPECT_EQ(config.identifier, "com.lumetra.kronvik.windows");
  EXPECT_EQ(config.product_name, "Kronvik");
  EXPECT_EQ(config.version, "1.0.0");
  const auto& w = config.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kronvik");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(420, 420));
  EXPECT_TRUE(w.center && w.minimizable && w.closable);
  EXPECT_FALSE(w.resizable || w.maximizable || w.visible || w.devtools || w.zoom_hotkeys);
  // The page gets exactly these two permissions, in this order.
  EXPECT_EQ(config.page_permissions,
            (std::vector<std::string>{"plugin:log", "plugin:app_version"}));
  // The window icon is the 32-pixel PNG.
  ASSERT_GT(config.icon_png.size(), 8u);
  // Bytes 1 to 3 of a PNG file are the letters "PNG" of its signature; the size check above makes
  // sure the 8-byte signature is there.
  EXPECT_EQ(std::string(config.icon_png.begin() + 1, config.icon_png.begin() + 4), "PNG");
  EXPECT_EQ(config.page("/").content_type, "text/html");
}

}  // namespace
}  // namespace kronvik
