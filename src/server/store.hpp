#pragma once
// session.bin: the StoredSession JSON protected for the current user, replaced atomically.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ports/data_protection.hpp"
#include "server/records.hpp"

namespace kronvik {

inline constexpr std::string_view STORE_TARGET = "kronvik_windows::store";
inline constexpr std::string_view SESSION_FILE_NAME = "session.bin";
// The fixed entropy (associated data) of session.bin; files made under another value are
// deleted at the next start as undecryptable.
inline constexpr std::string_view SESSION_ENTROPY = "kronvik-windows-session-v1.0";
static_assert(SESSION_ENTROPY.size() == 28);

enum class Crypt { Protect, Unprotect };

// Protects or unprotects with the session entropy. `key_wait` bounds the wait for the user's
// key when unprotecting (none: as long as its source may take).
std::expected<platform::Bytes, platform::ProtectionError> dpapi_crypt(
    platform::DataProtection& protection, std::span<const std::uint8_t> bytes, Crypt direction,
    std::optional<std::chrono::milliseconds> key_wait = std::nullopt);

// KeyUnavailable: the file may be fine, but the user's key cannot be reached now.
enum class ReadFailure { Missing, Unreadable, KeyUnavailable, Unprotect, Invalid };
struct SessionFileError {
  ReadFailure kind = ReadFailure::Missing;
  std::string error;  // the system's text, or the JSON reader's with line and column
};

// Reads and unprotects session.bin; logs nothing.
std::expected<StoredSession, SessionFileError> read_session_file(
    const std::filesystem::path& path, platform::DataProtection& protection,
    std::optional<std::chrono::milliseconds> key_wait = std::nullopt);

// Creates the folder (0700), protects the JSON and replaces the file (0600) through a
// temporary file in the same folder; logs nothing. The first failing step's text.
std::expected<void, std::string> write_session_file(const std::filesystem::path& path,
                                                    platform::DataProtection& protection,
                                                    const StoredSession& stored);

// Removes session.bin; a missing file is fine, any other failure is logged Warn.
void delete_session_file(const std::filesystem::path& path);

}  // namespace kronvik
