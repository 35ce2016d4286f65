#pragma once
// Protection of small secrets at rest for the current user (the session file). Bytes protected
// with one entropy (associated data) can only be unprotected with the same entropy, by the same
// user; a wrong key or a changed byte makes unprotect fail.
//
// Both calls may block (a secret store over D-Bus, files): run them off the async workers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kronvik::platform {

using Bytes = std::vector<std::uint8_t>;

struct ProtectionError {
  enum class Kind {
    // Damaged or foreign data, or no key of the user's exists: it will never open.
    Failed,
    // The user's key could not be reached now (secret store absent, locked or silent): the
    // data may open later, so it must be kept.
    KeyUnavailable,
  };
  Kind kind = Kind::Failed;
  std::string text;  // the system's error text
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The protected form of `data`.
  virtual std::expected<Bytes, ProtectionError> protect(std::span<const std::uint8_t> data,
                                                        std::span<const std::uint8_t> entropy) = 0;
  // The original bytes. Waits for the user's key at most `key_wait` (none: as long as its
  // source may take); a key not found by then is KeyUnavailable.
  virtual std::expected<Bytes, ProtectionError> unprotect(
      std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy,
      std::optional<std::chrono::milliseconds> key_wait) = 0;
};

}  // namespace kronvik::platform
