#pragma once
// The page the browser is handed in place of the authorize URL. The URL carries the sign-in's
// state and PKCE challenge; on a command line every user of the machine could read them and
// race the employee to the loopback listener with a code of their own. The page is a file
// only the employee can read, and forwards the browser to the URL.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kronvik {

// A small HTML page that sends the browser on to `url` (meta refresh, and a link for a
// browser that does not follow it); the URL is HTML-escaped. No script.
std::string forwarding_page(std::string_view url);
// & < > " ' as entities.
std::string html_escape(std::string_view text);
// file:// and the absolute path, percent-encoded but for unreserved characters and "/".
std::string file_uri(const std::filesystem::path& path);

// One sign-in's page: written 0600 in the user's private runtime folder when made, removed
// when dropped (the sign-in ended, whichever way) or by remove_sign_in_pages (at exit).
class SignInPage {
 public:
  // The system's error text when the file cannot be written.
  static std::expected<SignInPage, std::string> create(std::string_view url);

  SignInPage(SignInPage&& other) noexcept;
  SignInPage& operator=(SignInPage&& other) noexcept;
  SignInPage(const SignInPage&) = delete;
  SignInPage& operator=(const SignInPage&) = delete;
  ~SignInPage();

  const std::filesystem::path& path() const { return path_; }
  // What the browser opens.
  const std::string& uri() const { return uri_; }

 private:
  explicit SignInPage(std::filesystem::path path);
  void remove();

  std::filesystem::path path_;
  std::string uri_;
};

// Removes the page of every sign-in still running. For the exit event: the process then ends
// without running destructors.
void remove_sign_in_pages();

}  // namespace kronvik
