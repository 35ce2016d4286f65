#pragma once

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) for the places that
// check, decode or repair text that came from outside.

#include <cstddef>
#include <string>
#include <string_view>

namespace kronvik::utf8 {

inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

struct Sequence {
  std::size_t length;  // at least 1 while `at` is inside the text
  bool valid;
};

// The well-formed sequence at `at`, or else its maximal ill-formed subpart: the longest run of
// bytes that could still begin a sequence (at least the byte at `at`).
Sequence sequence_at(std::string_view text, std::size_t at);

// Length (1 to 4) of the well-formed sequence at `at`, or 0 when there is none.
std::size_t valid_sequence_length(std::string_view text, std::size_t at);

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t decode(std::string_view text, std::size_t at, std::size_t length);

// Well-formed UTF-8 kept; each maximal ill-formed subpart becomes one U+FFFD.
std::string repair(std::string_view bytes);

// Well-formed UTF-8 kept; each byte that begins no well-formed sequence becomes one U+FFFD.
std::string repair_each_byte(std::string_view bytes);

}  // namespace kronvik::utf8
