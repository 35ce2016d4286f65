/*
 * Writes a private HTML file that forwards the browser to an authorize URL, and tracks each such
 * file in a process-wide registry until it is removed. SignInPage::create names the file with a
 * random token, writes it through create_private_file and registers its path. Dropping a page, or
 * move-assigning over it, takes its path out of the registry and deletes the file.
 * remove_sign_in_pages deletes every registered file, and a page whose path is no longer
 * registered skips its own delete.
 */
#include "server/signin_page.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <utility>

#include "platform/ports/files.hpp"
#include "platform/ports/private_file.hpp"
#include "server/pkce.hpp"

namespace kronvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PAGE_TEMPLATE =
    R"(<!doctype html>
<html lang="pl">
<meta charset="utf-8">
<meta http-equiv="refresh" content="0; url={URL}">
<title>Logowanie – Kronvik</title>
<p><a href="{URL}">Przejdź do strony logowania Kronvik</a></p>
)";

// The pages of running sign-ins, for the exit event.
struct LivePages {
  std::mutex mutex;
  std::set<fs::path> paths;
};
LivePages& live_pages() {
  // The registry is heap-allocated and never freed, so no static destructor can tear it down
  // before a late remove or remove_sign_in_pages uses it.
  static auto* pages = new LivePages();  // never destroyed: used up to the process's end
  return *pages;
}

// The delete result is discarded, so removal is best effort.
void delete_page(const fs::path& path) { (void)platform::delete_file(path); }

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string forwarding_page(std::string_view url) {
  const std::string escaped = html_escape(url);
  std::string page(PAGE_TEMPLATE);
  // Searching resumes after the inserted text, so a "{URL}" inside the URL itself is not replaced
  // again and the loop ends. 5 is the length of "{URL}".
  for (std::size_t at = 0; (at = page.find("{URL}", at)) != std::string::npos; at += escaped.size())
    page.replace(at, 5, escaped);
  return page;
}

std::string file_uri(const fs::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    // Each byte outside this set becomes %XX in uppercase hex. A space becomes %20, and a
    // multi-byte UTF-8 character gives one escape per byte.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::expected<SignInPage, std::string> SignInPage::create(std::string_view url) {
  // A fresh name each time: the name tells one sign-in's page from the next one's.
  const std::string name = "kronvik-signin-" + random_token(12) + ".html";
  auto written = platform::create_private_file(name, forwarding_page(url));
  if (!written) return std::unexpected(written.error().message);
  return SignInPage(std::move(*written));
}

SignInPage::SignInPage(fs::path path) : path_(std::move(path)), uri_(file_uri(path_)) {
  std::lock_guard lock(live_pages().mutex);
  live_pages().paths.insert(path_);
}

// The moved-from page is left with an empty path, so its destructor does nothing and the file
// stays registered for the new owner.
SignInPage::SignInPage(SignInPage&& other) noexcept
    : path_(std::exchange(other.path_, {})), uri_(std::exchange(other.uri_, {})) {}

SignInPage& SignInPage::operator=(SignInPage&& other) noexcept {
  if (this != &other) {
    // The page this object already held is removed before it takes over the other one.
    remove();
    path_ = std::exchange(other.path_, {});
    uri_ = std::exchange(other.uri_, {});
  }
  return *this;
}

SignInPage::~SignInPage() { remove(); }

void SignInPage::remove() {
  if (path_.empty()) return;
  {
    std::lock_guard lock(live_pages().mutex);
    // Gone already when the exit event removed it.
    if (live_pages().paths.erase(path_) == 0) path_.clear();
  }
  if (!path_.empty()) delete_page(path_);
  path_.clear();
  uri_.clear();
}

void remove_sign_in_pages() {
  std::lock_guard lock(live_pages().mutex);
  for (const fs::path& path : live_pages().paths) delete_page(path);
  live_pages().paths.clear();
}

}  // namespace kronvik
