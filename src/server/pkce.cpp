/*
 * Turns raw bytes into unpadded base64url text and builds the two PKCE sign-in values on it: a
 * random token drawn from a RandomSource and the S256 challenge of a verifier. Both random_token
 * and code_challenge_s256 end in base64url_encode_nopad, so their results contain only letters,
 * digits, '-' and '_', with no '=' padding.
 */
#include "server/pkce.hpp"

#include <openssl/sha.h>

#include <array>
#include <vector>

namespace kronvik {

std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This reserves four characters per three bytes, rounded up. For example, 5 bytes reserve
  // (20+2)/3 = 7, which is exactly the 4 + 3 characters emitted.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  // One leftover byte yields two characters and two leftover bytes yield three. A 32-byte SHA-256
  // digest gives 10 full groups (40 characters) plus 2 leftover bytes (3 characters), 43 in all.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::string random_token(std::size_t bytes, platform::RandomSource& random) {
  std::vector<std::uint8_t> buffer(bytes);
  random.fill(std::as_writable_bytes(std::span(buffer)));
  return base64url_encode_nopad(buffer);
}

std::string code_challenge_s256(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url_encode_nopad(digest);
}

}  // namespace kronvik
