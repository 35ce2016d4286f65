// The masking of secrets in log messages: any bytes may reach it (answer bodies, addresses,
// system texts).
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "log/logging.hpp"
#include "log/redact.hpp"

namespace {

constexpr std::string_view TOKEN_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-./=_";
// Characters that end any value and end no key separator or bearer prefix: a secret planted
// right after one starts a word and sits inside no other secret's value. A JSON string value
// runs on over all but the control characters, so only these may come before a planted JSON
// member (which holds quotes that would end an earlier JSON value inside it).
constexpr std::string_view BEFORE = "\t\n\r&),;\\]}";
constexpr std::string_view BEFORE_JSON = "\t\n\r";
// Characters that end a value.
constexpr std::string_view AFTER = " \t\n\r\"&),;\\]}";

// JSON white space around a member's colon; the escaped layout may also write it as escapes.
constexpr std::array<std::string_view, 4> JSON_SPACE = {" ", "\t", "\n", "\r"};
constexpr std::array<std::string_view, 7> ESCAPED_JSON_SPACE = {" ",   "\t",  "\n", "\r",
                                                                "\\t", "\\n", "\\r"};
// Escapes inside a JSON string value (\/ \" \\ \n \u00e9), and as they read once that JSON is
// itself quoted (where "\/" may also stand for a plain slash).
constexpr std::array<std::string_view, 5> JSON_ESCAPES = {"\\/", "\\\"", "\\\\", "\\n", "\\u00e9"};
constexpr std::array<std::string_view, 6> ESCAPED_JSON_ESCAPES = {"\\\\/", "\\\\\\\"",  "\\\\\\\\",
                                                                  "\\\\n", "\\\\u00e9", "\\/"};

template <std::size_t N>
std::string_view pick(FuzzedDataProvider& in, const std::array<std::string_view, N>& options) {
  return options[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}
char pick(FuzzedDataProvider& in, std::string_view options) {
  return options[in.ConsumeIntegralInRange<std::size_t>(0, options.size() - 1)];
}

// The walk's properties on any text.
void check_any(std::string_view text) {
  const kronvik::Redacted once = kronvik::redact_secrets(text);
  if (!once.changed()) {
    FUZZ_CHECK(once.view().data() == text.data() && once.view().size() == text.size());
  }
  const std::string masked = once.str();
  FUZZ_CHECK(kronvik::redact_secrets(masked).view() == masked);
  if (fuzz::valid_utf8(text)) FUZZ_CHECK(fuzz::valid_utf8(masked));
}

// Token characters ending in a digit, which no key, separator or bearer prefix holds, so
// finding it in the output means it was not masked.
std::string secret_piece(FuzzedDataProvider& in, std::size_t min_length) {
  std::string piece;
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(min_length, 48);
  while (piece.size() < length) piece.push_back(pick(in, TOKEN_CHARS));
  piece.push_back(static_cast<char>('0' + in.ConsumeIntegralInRange(0, 9)));
  return piece;
}

// Up to three characters of JSON white space.
template <std::size_t N>
std::string json_space(FuzzedDataProvider& in, const std::array<std::string_view, N>& space) {
  std::string out;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) out += pick(in, space);
  return out;
}

// A secret planted in fuzzed surroundings never reaches the masked text or the log line; in
// a JSON member no piece of it does, whatever the layout around the colon and the escapes
// inside the value.
void check_planted(FuzzedDataProvider& in) {
  const std::string before = in.ConsumeRandomLengthString(80);
  const std::string after = in.ConsumeRandomLengthString(80);
  const int form = in.ConsumeIntegralInRange(0, 3);

  std::vector<std::string> pieces = {secret_piece(in, form == 2 ? 17 : 1)};
  std::string planted;
  if (form == 0) {
    for (char c : kronvik::BEARER_PREFIX) {
      planted.push_back(in.ConsumeBool() ? static_cast<char>(std::toupper(c)) : c);
    }
    planted += pieces[0];
  } else if (form == 1) {
    const std::string_view key = pick(in, kronvik::SECRET_KEYS);
    planted = key;
    planted += "=";
    planted += pieces[0];
  } else if (form == 2) {
    pieces[0].insert(0, pick(in, kronvik::TOKEN_PREFIXES));
    planted = pieces[0];
  } else {
    // "key" : "value", plain or escaped inside a quoted JSON text ("code" counts only with =).
    std::string_view key = pick(in, kronvik::SECRET_KEYS);
    if (key == "code") key = "code_verifier";
    const bool escaped = in.ConsumeBool();
    const std::string_view quote = escaped ? "\\\"" : "\"";
    planted = key;
    planted += quote;
    planted += escaped ? json_space(in, ESCAPED_JSON_SPACE) : json_space(in, JSON_SPACE);
    planted += ":";
    planted += escaped ? json_space(in, ESCAPED_JSON_SPACE) : json_space(in, JSON_SPACE);
    planted += quote;
    planted += pieces[0];
    for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
      planted += escaped ? pick(in, ESCAPED_JSON_ESCAPES) : pick(in, JSON_ESCAPES);
      if (in.ConsumeBool()) planted += " ";
      pieces.push_back(secret_piece(in, 1));
      planted += pieces.back();
    }
  }
  std::string text = before;
  text.push_back(pick(in, form == 3 ? BEFORE_JSON : BEFORE));
  const std::string head = text;
  text += planted;
  const std::size_t tail_start = text.size();
  if (in.ConsumeBool()) {
    text.push_back(pick(in, AFTER));
    text += after;
  }
  const auto format = [](const std::string& message) {
    return kronvik::log::format_log_line(kronvik::platform::LocalDateTime{},
                                         kronvik::log::Level::Info, "kronvik_windows::api",
                                         message);
  };
  // The surroundings may hold the piece already, or make it in the line: an escaped control
  // ("\r", "\0", "\u{10}") next to token characters.
  const std::string shown_before = format(head);
  const std::string shown_after = format(text.substr(tail_start));
  for (const std::string& piece : pieces) {
    if (before.find(piece) != std::string::npos || after.find(piece) != std::string::npos ||
        shown_before.find(piece, shown_before.find("] ")) != std::string::npos ||
        shown_after.find(piece, shown_after.find("] ")) != std::string::npos)
      return;
  }

  const kronvik::Redacted masked = kronvik::redact_secrets(text);
  const std::string line = format(text);
  for (const std::string& piece : pieces) {
    FUZZ_CHECK(masked.view().find(piece) == std::string_view::npos);
    FUZZ_CHECK(line.find(piece, line.find("] ")) == std::string::npos);
  }
  check_any(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_any(fuzz::as_text(data, size));
  FuzzedDataProvider in(data, size);
  check_planted(in);
  return 0;
}
