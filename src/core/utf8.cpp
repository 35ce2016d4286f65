/*
 * Validates strict UTF-8 one sequence at a time, and builds decoding and repair on that check.
 * sequence_at is the single classifier: valid_sequence_length keeps only its verdict, repair also
 * uses the length of an ill-formed run, and decode trusts a length that a check has already
 * approved.
 */
#include "core/utf8.hpp"

namespace kronvik::utf8 {

Sequence sequence_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Lead bytes C0, C1 and F5 to FF reach the final else, because no strict sequence can start with
  // them.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the first continuation byte gets a narrowed range. Later continuation bytes keep 80 to
    // BF.
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t good = 1;
  // The loop also stops at the end of the text. For example, E2 82 as the last two bytes gives {2,
  // false}, so repair writes one U+FFFD for both bytes while repair_each_byte writes two.
  while (good < length && at + good < text.size()) {
    const unsigned char next = byte(at + good);
    if (next < (good == 1 ? low : 0x80) || next > (good == 1 ? high : 0xBF)) break;
    ++good;
  }
  return {good, good == length};
}

std::size_t valid_sequence_length(std::string_view text, std::size_t at) {
  const Sequence sequence = sequence_at(text, at);
  return sequence.valid ? sequence.length : 0;
}

char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[k]));
  };
  switch (length) {
    case 1:
      return byte(at);
    case 2:
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      return ((byte(at) & 0x1F) << 6) | (byte(at + 1) & 0x3F);
    case 3:
      return ((byte(at) & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F);
    default:
      return ((byte(at) & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) |
             ((byte(at + 2) & 0x3F) << 6) | (byte(at + 3) & 0x3F);
  }
}

std::string repair(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, i);
    if (sequence.valid) {
      out.append(bytes.substr(i, sequence.length));
    } else {
      out.append(REPLACEMENT);
    }
    // The length is at least 1 for both valid and invalid results, so the index always moves
    // forward.
    i += sequence.length;
  }
  return out;
}

std::string repair_each_byte(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = valid_sequence_length(bytes, i);
    if (length == 0) {
      out.append(REPLACEMENT);
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace kronvik::utf8
