// Build-time generator: compresses the page files of a folder with Brotli into a C++
// table, computes the SHA-256 hash source of each served script for the content
// security policy, and compiles the application manifest and the window icon in.
//
//   kronvik_embed --page-dir DIR --manifest FILE --icon PNG --output FILE.cpp
//
// The output defines kronvik::embedded_bundle() (declared in kronvik/manifest.hpp).
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string content_type_for(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},      {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},          {".woff2", "font/woff2"},
      {".woff", "font/woff"},      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".ico", "image/x-icon"},    {".json", "application/json"}, {".txt", "text/plain"},
  };
  auto it = types.find(path.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string brotli(const std::string& data, const std::string& type) {
  BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
  if (type.starts_with("text/") || type == "image/svg+xml" || type == "application/json")
    mode = BROTLI_MODE_TEXT;
  if (type.starts_with("font/")) mode = BROTLI_MODE_FONT;
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw Failure("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// 'sha256-<base64 of the digest>' as a CSP hash source.
std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr))
    throw Failure("sha256 failed");
  std::string b64(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, length);
  b64.resize(static_cast<size_t>(n));
  return "'sha256-" + b64 + "'";
}

// A C++ string literal that holds any bytes: octal escapes only, so no escape can run
// into the next character.
std::string bytes_literal(const std::string& data) {
  std::string out;
  out.reserve(data.size() * 4 + data.size() / 16);
  out += "\"";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0 && i % 40 == 0) out += "\"\n    \"";
    auto b = static_cast<unsigned char>(data[i]);
    char esc[5] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                   static_cast<char>('0' + (b & 7)), 0};
    out += esc;
  }
  out += "\"";
  return out;
}

std::string quoted(const std::string& text) { return json(text).dump(); }

const json& require(const json& object, const char* key, json::value_t type) {
  auto it = object.find(key);
  if (it == object.end()) throw Failure(std::string("manifest: missing key ") + key);
  bool ok = it->type() == type ||
            (type == json::value_t::number_unsigned && it->is_number_integer() && *it >= 0);
  if (!ok) throw Failure(std::string("manifest: wrong type of ") + key);
  return *it;
}

std::string str(const json& o, const char* key) {
  return require(o, key, json::value_t::string).get<std::string>();
}
bool flag(const json& o, const char* key) {
  return require(o, key, json::value_t::boolean).get<bool>();
}
int number(const json& o, const char* key) {
  return require(o, key, json::value_t::number_unsigned).get<int>();
}

void run(const fs::path& page_dir, const fs::path& manifest_path, const fs::path& icon_path,
         const fs::path& output) {
  json manifest = json::parse(read_all(manifest_path));
  const json& window = require(manifest, "window", json::value_t::object);
  std::vector<std::string> permissions;
  for (const auto& p : require(manifest, "page_permissions", json::value_t::array))
    permissions.push_back(p.get<std::string>());

  std::vector<fs::path> files;
  if (!fs::is_directory(page_dir)) throw Failure("no page folder " + page_dir.string());
  for (const auto& entry : fs::recursive_directory_iterator(page_dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::ranges::sort(files);
  if (std::ranges::none_of(
          files, [&](const fs::path& f) { return fs::relative(f, page_dir) == "index.html"; })) {
    throw Failure("the page folder has no index.html");
  }

  std::ostringstream out;
  out << "// Generated by kronvik_embed from " << page_dir.filename().string()
      << " and the application manifest. Do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n#include \"ui/manifest.hpp\"\n\n"
      << "namespace {\n\n";
  std::ostringstream table;
  std::vector<std::string> hashes;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string data = read_all(files[i]);
    std::string key = "/" + fs::relative(files[i], page_dir).generic_string();
    std::string type = content_type_for(files[i]);
    std::string packed = brotli(data, type);
    if (type == "text/javascript") hashes.push_back(sha256_source(data));
    out << "// " << key << ": " << data.size() << " bytes, " << packed.size() << " stored\n"
        << "constexpr unsigned char FILE_" << i << "[] =\n    " << bytes_literal(packed) << ";\n\n";
    table << "    {" << quoted(key) << ", " << quoted(type) << ", {FILE_" << i << ", sizeof(FILE_"
          << i << ") - 1}, " << data.size() << "},\n";
  }
  std::string icon = read_all(icon_path);
  out << "constexpr unsigned char ICON[] =\n    " << bytes_literal(icon) << ";\n\n";
  out << "const kronvik::EmbeddedFile FILES[] = {\n" << table.str() << "};\n\n";
  out << "const std::string_view SCRIPT_HASHES[] = {\n";
  for (const auto& h : hashes) out << "    " << quoted(h) << ",\n";
  if (hashes.empty()) out << "    \"\",\n";
  out << "};\n\n";
  out << "const std::string_view PERMISSIONS[] = {\n";
  for (const auto& p : permissions) out << "    " << quoted(p) << ",\n";
  if (permissions.empty()) out << "    \"\",\n";
  out << "};\n\n}  // namespace\n\n";

  out << "const kronvik::EmbeddedBundle& kronvik::embedded_bundle() {\n"
      << "  static const EmbeddedBundle bundle{\n"
      << "      .identity = {" << quoted(str(manifest, "identifier")) << ", "
      << quoted(str(manifest, "product_name")) << ", " << quoted(str(manifest, "version")) << ", "
      << quoted(str(manifest, "description")) << ", " << quoted(str(manifest, "package_name"))
      << "},\n"
      << "      .window = {" << quoted(str(window, "label")) << ", " << quoted(str(window, "url"))
      << ", " << quoted(str(window, "title")) << ", " << number(window, "width") << ", "
      << number(window, "height") << ", " << flag(window, "center") << ", "
      << flag(window, "resizable") << ", " << flag(window, "maximizable") << ", "
      << flag(window, "minimizable") << ", " << flag(window, "closable") << ", "
      << flag(window, "visible") << ", " << flag(window, "focus") << ", "
      << flag(window, "devtools") << ", " << flag(window, "zoom_hotkeys") << "},\n"
      << "      .content_security_policy = " << quoted(str(manifest, "content_security_policy"))
      << ",\n"
      << "      .page_permissions = {PERMISSIONS, " << permissions.size() << "},\n"
      << "      .files = FILES,\n"
      << "      .script_hashes = {SCRIPT_HASHES, " << hashes.size() << "},\n"
      << "      .icon_png = {ICON, sizeof(ICON) - 1},\n"
      << "  };\n  return bundle;\n}\n";

  // Rewrite only on change, so dependants are not rebuilt for nothing.
  std::string text = out.str();
  if (fs::exists(output) && read_all(output) == text) return;
  fs::create_directories(output.parent_path());
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw Failure("cannot write " + output.string());
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* key : {"--page-dir", "--manifest", "--icon", "--output"}) {
    if (!args.contains(key)) {
      std::cerr << "usage: kronvik_embed --page-dir DIR --manifest FILE --icon PNG --output "
                   "FILE.cpp\n";
      return 2;
    }
  }
  try {
    run(args["--page-dir"], args["--manifest"], args["--icon"], args["--output"]);
  } catch (const std::exception& e) {
    std::cerr << "kronvik_embed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
