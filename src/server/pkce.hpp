#pragma once
// PKCE (S256) values and the random tokens of a sign-in.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/ports/random.hpp"

namespace kronvik {

// base64url without padding.
std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes);
// n bytes from the secure random source in base64url without padding (fatal when it fails).
std::string random_token(std::size_t bytes,
                         platform::RandomSource& random = platform::system_random());
// SHA-256 of the verifier's characters in base64url without padding.
std::string code_challenge_s256(std::string_view verifier);

}  // namespace kronvik
