/*
 * Builds and reads form-encoded texts, and wraps curl's URL handle in Url. Url::parse first runs
 * prepare, which applies the URL Standard's input clean-up, scheme check, slash leniency, host
 * check and percent-encoding. It then hands the result to curl, reparses curl's own serialization,
 * lower-cases or punycodes the host and drops a default port. Each accessor reads one part back
 * through get_part, which frees curl's string on every path. encode_component and decode_component
 * handle one name or value for encode, decode and append_query_pair.
 */
#include "core/form.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/utf8.hpp"

namespace kronvik::form {

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a "%XX" triple at text[i], or -1 when none starts there.
int percent_byte(std::string_view text, std::size_t i) {
  // Both hex digits must lie inside the text: for "%4" (size 2), i + 2 is 2, which is not below
  // the size, so nothing past the end is read. "%2F" gives 2*16 + 15 = 47.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int high = hex_value(text[i + 1]);
  const int low = hex_value(text[i + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

void append_percent(std::string& out, unsigned char byte) {
  out.push_back('%');
  // High nibble first: byte 233 gives 233 >> 4 = 14, 'E', and 233 & 15 = 9, '9', so the output is
  // "%E9".
  out.push_back(HEX[byte >> 4]);
  out.push_back(HEX[byte & 0x0F]);
}

struct CurlFree {
  void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(handle, part, &raw, flags);
  // curl can fail after it has made the part (a host it cannot convert to punycode) and
  // still hand the string over: it is ours to free either way.
  CurlString owned(raw);
  // A successful code that still leaves raw null is treated as an absent part too.
  if (code != CURLUE_OK || raw == nullptr) return std::nullopt;
  return std::string(owned.get());
}

// Also decides which schemes are special through is_special. Adding a scheme here therefore
// changes how prepare treats its slashes, host and query.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

// Percent-encode sets of the URL Standard for the parts after the authority.
bool in_path_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}';
}
// The query set plus the apostrophe; used only for special schemes.
bool in_special_query_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\'';
}
bool in_query_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>';
}
bool in_fragment_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`';
}

template <class InSet>
void append_encoded(std::string& out, std::string_view part, InSet in_set) {
  for (char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      append_percent(out, c);
    } else {
      out.push_back(ch);
    }
  }
}

// The URL Standard refuses a domain that, once percent-decoded, holds a forbidden code point;
// curl would re-encode such a host on every round ("%7F%3u" grows to "%25253u").
bool is_valid_special_host(std::string_view authority) {
  // rfind takes the last '@', so user info that itself holds '@' stays out of the host check.
  const std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.starts_with('[')) return true;  // an IPv6 literal: curl checks it
  // The port, from the first ':' on, is cut off before the characters are checked.
  host = host.substr(0, host.find(':'));
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    // Each %XX is judged by the byte it decodes to: "%41" counts as 'A' and passes, while "%2F"
    // decodes to '/' and fails. The index then skips the two hex digits.
    if (const int byte = percent_byte(host, i); byte >= 0) {
      c = static_cast<unsigned char>(byte);
      i += 2;
    } else if (c == '%') {
      return false;
    }
    if (c <= 0x20 || c == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The URL Standard's input clean-up and percent-encoding, and the leniencies it has for
// special schemes (any number of slashes or backslashes after "https:"), done before curl
// parses the text, which follows RFC 3986 instead.
std::optional<std::string> prepare(std::string_view input) {
  // Strips every leading and trailing byte up to 0x20, covering C0 controls and the blank.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  // Tab, LF and CR are removed anywhere inside, so "ht\ntps:" becomes "https:".
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  const std::size_t colon = text.find(':');
  // The first colon ends the scheme. A missing colon, or one at position 0, means there is no
  // scheme.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The first character must be an ASCII letter; later ones may be letters, digits, '+', '-' or
    // '.'. So "1http:" and "+x:" both fail.
    const bool ok = is_ascii_alnum(c) ? (i > 0 || !(c >= '0' && c <= '9'))
                                      : (i > 0 && (c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  const std::string scheme = ascii_lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  const bool special = is_special(scheme);
  std::string out = scheme + ":";
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of("/\\?#");
    const std::string_view authority = rest.substr(0, end);
    // Passed to curl as it stands, where a NUL would end the address early.
    if (authority.empty() || authority.find('\0') != std::string_view::npos ||
        !is_valid_special_host(authority)) {
      return std::nullopt;
    }
    out += "//";
    out += authority;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  } else if (rest.starts_with("//")) {
    const std::size_t end = rest.find_first_of("/?#", 2);
    if (rest.substr(0, end).find('\0') != std::string_view::npos) return std::nullopt;
    out += rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // The fragment is split off first at the first '#', so a '?' after it belongs to the fragment:
  // "/a#b?c" has no query.
  const std::size_t hash = rest.find('#');
  std::string_view fragment =
      hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
  rest = rest.substr(0, hash);
  const std::size_t question = rest.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view{} : rest.substr(question);
  std::string path(rest.substr(0, question));
  // A backslash counts as a slash only in the path, and only for special schemes.
  if (special) std::replace(path.begin(), path.end(), '\\', '/');
  append_encoded(out, path, in_path_set);
  // The query view still begins with '?', which no set encodes, so it is copied as the separator.
  if (special) {
    append_encoded(out, query, in_special_query_set);
  } else {
    append_encoded(out, query, in_query_set);
  }
  // The '#' is written as the separator and only the text after it is encoded. A bare "#" is kept
  // as "#".
  if (!fragment.empty()) {
    out.push_back('#');
    append_encoded(out, fragment.substr(1), in_fragment_set);
  }
  return out;
}

}  // namespace

// Example: "a b/ł" becomes "a+b%2F%C5%82". Each UTF-8 byte of a non-ASCII letter is encoded on its
// own.
std::string encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

// An empty list gives an empty string. After the first pair, out holds at least "=", so every
// later pair gets its "&".
std::string encode(const std::vector<Pair>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += encode_component(name);
    out.push_back('=');
    out += encode_component(value);
  }
  return out;
}

// Bytes are decoded first and the whole result goes to utf8::repair once. A letter spread over two
// triples, as in "%C5%82", is therefore rebuilt before any check.
std::string decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (const int byte = percent_byte(text, i); byte >= 0) {
      bytes.push_back(static_cast<char>(byte));
      // Together with the loop's ++i, this skips all three characters of the triple.
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8::repair(bytes);
}

// Example: "a=1&&b&c=x=y" gives (a,1), (b,"") and (c,"x=y"). The empty piece between "&&" is
// skipped, and only the first '=' splits a piece.
std::vector<Pair> decode(std::string_view text) {
  std::vector<Pair> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode_component(piece), std::string{});
    } else {
      pairs.emplace_back(decode_component(piece.substr(0, eq)),
                         decode_component(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

void Url::Deleter::operator()(Curl_URL* handle) const noexcept { curl_url_cleanup(handle); }

std::optional<Url> Url::parse(std::string_view text) {
  const auto prepared = prepare(text);
  if (!prepared) return std::nullopt;
  // A null handle from curl_url() ends parsing with no value.
  std::unique_ptr<Curl_URL, Deleter> handle(curl_url());
  if (!handle) return std::nullopt;
  // CURLU_NON_SUPPORT_SCHEME lets curl accept schemes it does not itself handle, such as ws.
  if (curl_url_set(handle.get(), CURLUPART_URL, prepared->c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  // curl decodes a percent-encoded host but normalises a numeric one ("%30.00" is 0.0.0.0)
  // only when it reads it plain: reading its own serialization once more does that.
  if (auto once = get_part(handle.get(), CURLUPART_URL)) {
    curl_url_set(handle.get(), CURLUPART_URL, once->c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  // curl keeps the host as written; the URL Standard lower-cases it and turns a
  // non-ASCII name into its ASCII (punycode) form.
  if (auto host = get_part(handle.get(), CURLUPART_HOST)) {
    const bool ascii = std::all_of(host->begin(), host->end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A non-ASCII host is read again with CURLU_PUNYCODE; if curl cannot give that form, parse
    // fails.
    std::optional<std::string> normal =
        ascii ? host : get_part(handle.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!normal) return std::nullopt;
    const std::string lower = ascii_lower(*normal);
    // The host is set back only when the lower-cased, possibly punycode, form differs from curl's:
    // "Example.COM" becomes "example.com".
    if (lower != *host &&
        curl_url_set(handle.get(), CURLUPART_HOST, lower.c_str(), 0) != CURLUE_OK) {
      return std::nullopt;
    }
  }
  const auto scheme = get_part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  if (auto port_text = get_part(handle.get(), CURLUPART_PORT)) {
    const auto fallback = default_port(*scheme);
    if (fallback && *port_text == std::to_string(*fallback)) {
      curl_url_set(handle.get(), CURLUPART_PORT, nullptr, 0);
    }
  }
  return Url(std::move(handle));
}

// Copies duplicate the curl handle, so each Url owns its own. A moved-from Url has a null handle
// and copies to null.
Url::Url(const Url& other) : handle_(other.handle_ ? curl_url_dup(other.handle_.get()) : nullptr) {}
Url& Url::operator=(const Url& other) {
  if (this != &other) handle_.reset(other.handle_ ? curl_url_dup(other.handle_.get()) : nullptr);
  return *this;
}
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

// When curl gives no part, the accessors fall back to "" for scheme and host, and to "/" for the
// path.
std::string Url::scheme() const { return get_part(handle_.get(), CURLUPART_SCHEME).value_or(""); }
std::string Url::host() const { return get_part(handle_.get(), CURLUPART_HOST).value_or(""); }

// CURLU_NO_DEFAULT_PORT leaves an unwritten port absent instead of filling in the default. Text
// that is not a whole number from 0 to 65535 also gives none.
std::optional<std::uint16_t> Url::port() const {
  const auto text = get_part(handle_.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  if (!text) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::string Url::path() const { return get_part(handle_.get(), CURLUPART_PATH).value_or("/"); }

std::optional<std::string> Url::query() const { return get_part(handle_.get(), CURLUPART_QUERY); }

std::vector<Pair> Url::query_pairs() const { return decode(query().value_or("")); }

void Url::append_query_pair(std::string_view name, std::string_view value) {
  // Set through the whole URL: curl lower-cases the hex digits of a query set on its own.
  std::string text = str();
  // The insertion point is just before the fragment, or the end of the text when there is none.
  const std::size_t hash = std::min(text.find('#'), text.size());
  // Judged on the text itself: curl drops the "?" of an empty query when serializing.
  const std::size_t question = text.find('?');
  std::string pair = question >= hash ? "?" : (question + 1 == hash ? "" : "&");
  pair += encode_component(name);
  pair.push_back('=');
  pair += encode_component(value);
  text.insert(hash, pair);
  curl_url_set(handle_.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
}

std::string Url::str() const {
  return get_part(handle_.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
}

}  // namespace kronvik::form
