#pragma once
// Masking of secrets in log messages: one forward walk over the text that replaces the
// values of bearer headers, secret keys (form, JSON in any layout and escaped JSON) and bare
// tokens by "***". Text is UTF-8; positions are byte offsets at character boundaries.
#include <array>
#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kronvik {

inline constexpr std::string_view MASK = "***";
// Compared ignoring ASCII case; the blank belongs to the prefix.
inline constexpr std::string_view BEARER_PREFIX = "bearer ";
// In the order tried, case-sensitive.
inline constexpr std::array<std::string_view, 9> SECRET_KEYS = {
    "access_token",  "refresh_token", "id_token",      "token",   "code",
    "code_verifier", "state",         "client_secret", "password"};
// A key's value follows "=" (form text, the value ends as secret_value_end says) or a JSON
// member's colon: the key's closing quote, JSON white space, ":", JSON white space and the
// value's opening quote (the value then ends at its closing quote, escapes included). The
// quotes may also be backslash-escaped, as JSON reads once quoted inside a JSON text; there
// the white space may be written as escapes too. The key "code" counts only with "=".
inline constexpr std::string_view FORM_SEPARATOR = "=";
// A JSON Web Token ("{\"" in base64url) and the version header of hex-encoded encrypted
// refresh tokens (DE F5 02 00).
inline constexpr std::array<std::string_view, 2> TOKEN_PREFIXES = {"eyJ", "def50200"};
inline constexpr std::size_t MIN_TOKEN_LEN = 20;

// Query keys whose values are shown in logged URLs.
inline constexpr std::array<std::string_view, 8> VISIBLE_QUERY_KEYS = {
    "tenant_id", "client_id", "redirect_uri", "scope", "response_type", "code_challenge_method",
    "trigger",   "error"};

// The result of redact_secrets: refers to the input when nothing was masked (no copy, no
// allocation), else owns the masked text. Keep the input alive while this is used.
class Redacted {
 public:
  explicit Redacted(std::string_view unchanged) noexcept : input_(unchanged) {}
  explicit Redacted(std::string masked) : owned_(std::move(masked)), changed_(true) {}

  std::string_view view() const noexcept { return changed_ ? std::string_view(owned_) : input_; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: meant to convert
  bool changed() const noexcept { return changed_; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const Redacted& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Redacted& r);

 private:
  std::string_view input_;
  std::string owned_;
  bool changed_ = false;
};

// The message with every secret replaced by MASK; a message without secrets comes back
// unchanged, referring to the input.
Redacted redact_secrets(std::string_view message);
// A temporary string would leave the unchanged result dangling: mask a named string.
template <class S>
requires std::same_as<S, std::string> Redacted redact_secrets(S&& temporary)
= delete;

// The end of a secret value that begins at `start`: the first value-ending character at or
// after start (Unicode White_Space or one of " & ) , ; \ ] }), else the end of the text;
// none when that is `start` itself (an empty value).
std::optional<std::size_t> secret_value_end(std::string_view text, std::size_t start) noexcept;
// The end of a JSON string value that begins at `start`, right after its opening quote: the
// position of its closing quote, stepping over escapes ("\/", "\"" ...); with `escaped` the
// JSON is itself quoted, so quotes read "\"" and an escape inside the value reads "\\". A
// control character (never raw inside a JSON string) ends the value too, as does the end of
// the text. None for an empty value.
std::optional<std::size_t> json_string_end(std::string_view text, std::size_t start,
                                           bool escaped) noexcept;

// One secret found by the walk: the bytes [begin, end) are replaced by MASK.
struct SecretSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const SecretSpan&, const SecretSpan&) = default;
};
// The next secret at or after `from`, where `from` is 0 or where the walk resumes after the
// previous secret. Word starts are judged on the original text.
std::optional<SecretSpan> find_secret(std::string_view text, std::size_t from) noexcept;

// "key=value" when the key is one of VISIBLE_QUERY_KEYS, else "key=***"; nothing re-encoded.
std::string mask_query_pair(std::string_view key, std::string_view value);

// Unicode character classes the walk uses (exposed for tests).
// Alphabetic or numeric (general category N) or "_"; Unicode 14 tables.
bool is_word_char(char32_t c) noexcept;
// The White_Space property.
bool is_white_space(char32_t c) noexcept;

}  // namespace kronvik
