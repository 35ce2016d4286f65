#pragma once
// The browser's side of the sign-in page: what the sign-in handed the browser, read the way
// a browser reads it. A file: address is a page on disk that forwards (meta refresh) to the
// authorize URL; any other address is taken as it is.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ports/files.hpp"

namespace kronvik::testing {

struct HandedPage {
  std::filesystem::path path;  // empty when the browser was handed no file
  unsigned mode = 0;           // the file's permission bits when it was read
  std::string target;          // where the browser goes next
};

inline std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

inline std::string html_unescape(std::string text) {
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (std::size_t at = 0; (at = text.find(entity, at)) != std::string::npos; at += plain.size())
      text.replace(at, entity.size(), plain);
  }
  return text;
}

inline HandedPage read_handed(std::string_view handed) {
  HandedPage page;
  if (!handed.starts_with("file://")) {
    page.target = std::string(handed);
    return page;
  }
  page.path = percent_decode(handed.substr(std::string_view("file://").size()));
  struct stat info {};
  if (::stat(page.path.c_str(), &info) == 0) page.mode = info.st_mode & 07777;
  const std::string text = platform::read_file(page.path).value_or("");
  constexpr std::string_view refresh = "<meta http-equiv=\"refresh\" content=\"0; url=";
  const auto from = text.find(refresh);
  if (from == std::string::npos) return page;
  const auto start = from + refresh.size();
  page.target = html_unescape(text.substr(start, text.find('"', start) - start));
  return page;
}

}  // namespace kronvik::testing
