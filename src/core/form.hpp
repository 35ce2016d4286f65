#pragma once
// application/x-www-form-urlencoded texts, and a small absolute-URL type over curl's URL API.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Curl_URL;  // curl's CURLU, kept out of this header

namespace kronvik::form {

using Pair = std::pair<std::string, std::string>;

// One name or value: ASCII letters, digits and *-._ stay; a blank becomes "+";
// every other byte becomes %XX (upper-case hex).
std::string encode_component(std::string_view text);
// "name=value&name=value" with both sides encoded.
std::string encode(const std::vector<Pair>& pairs);
// "+" becomes a blank, %XX its byte (a "%" not followed by two hex digits stays as it is);
// bytes that are not UTF-8 become U+FFFD.
std::string decode_component(std::string_view text);
// Splits on "&" (empty pieces skipped), then on the first "=" (none: the value is empty).
std::vector<Pair> decode(std::string_view text);

// An absolute URL. Parsing follows the URL Standard where it matters for the https
// addresses this program builds: surrounding C0 controls and blanks are dropped, tab and
// line breaks removed, scheme and ASCII host lower-cased, a default port dropped, dot
// segments resolved, backslashes and any number of slashes after "https:" taken as "//",
// numeric IPv4 forms normalised, and characters outside the path, query and fragment
// sets percent-encoded (upper-case hex).
// Where curl still differs from the Standard (none of it concerns an ordinary https
// server address):
// - a host with non-ASCII letters is refused rather than mapped to its punycode form;
// - percent-encoded dot segments ("%2e%2e") are kept as they are, not resolved;
// - characters the Standard would percent-encode in user name or password are refused;
// - an empty query ("https://h/?") loses its "?".
class Url {
 public:
  static std::optional<Url> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  std::string scheme() const;
  std::string host() const;
  std::optional<std::uint16_t> port() const;  // none when absent or the scheme's default
  std::string path() const;                   // as serialized, e.g. "/api/x"
  std::optional<std::string> query() const;   // without "?"; none when absent
  std::vector<Pair> query_pairs() const;      // decoded
  // Appends name=value form-encoded, after "&" when a query is already there.
  void append_query_pair(std::string_view name, std::string_view value);
  // The whole URL, serialized.
  std::string str() const;

  friend bool operator==(const Url& a, const Url& b) { return a.str() == b.str(); }

 private:
  struct Deleter {
    void operator()(Curl_URL* handle) const noexcept;
  };
  explicit Url(std::unique_ptr<Curl_URL, Deleter> handle) : handle_(std::move(handle)) {}
  std::unique_ptr<Curl_URL, Deleter> handle_;
};

}  // namespace kronvik::form
