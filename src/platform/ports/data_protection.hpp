#pragma once
// Protection of small secrets at rest for the current user (the session file). Bytes protected
// with one entropy (associated data) can only be unprotected with the same entropy, by the same
// user; a wrong key or a changed byte makes unprotect fail.
//
// Both calls may block (a secret store over D-Bus, files): run them off the async workers.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kronvik::platform {

using Bytes = std::vector<std::uint8_t>;

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The protected form of `data`, or the system's error text.
  virtual std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> data,
                                                    std::span<const std::uint8_t> entropy) = 0;
  // The original bytes, or the system's error text.
  virtual std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> data,
                                                      std::span<const std::uint8_t> entropy) = 0;
};

}  // namespace kronvik::platform
