/*
 * Reads and writes session.bin as a StoredSession, serialized to JSON and sealed by the platform
 * DataProtection with the fixed SESSION_ENTROPY. read_session_file goes from file bytes, to
 * unprotect, to the JSON record. Each stage's failure becomes a distinct ReadFailure kind, so the
 * caller can decide whether to keep or delete the file. write_session_file runs the same path in
 * reverse: it creates the parent folder first, then writes the sealed bytes with the private file
 * mode.
 */
#include "server/store.hpp"

#include "log/logging.hpp"
#include "platform/ports/files.hpp"

namespace kronvik {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<platform::Bytes, platform::ProtectionError> dpapi_crypt(
    platform::DataProtection& protection, std::span<const std::uint8_t> bytes, Crypt direction,
    std::optional<std::chrono::milliseconds> key_wait) {
  // The same entropy goes to both directions, so what write_session_file seals is what
  // read_session_file passes back in to unprotect.
  const auto entropy = as_bytes(SESSION_ENTROPY);
  return direction == Crypt::Protect ? protection.protect(bytes, entropy)
                                     : protection.unprotect(bytes, entropy, key_wait);
}

std::expected<StoredSession, SessionFileError> read_session_file(
    const std::filesystem::path& path, platform::DataProtection& protection,
    std::optional<std::chrono::milliseconds> key_wait) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    // Only a file that does not exist counts as Missing; every other read error is Unreadable.
    const ReadFailure kind =
        bytes.error().not_found() ? ReadFailure::Missing : ReadFailure::Unreadable;
    return std::unexpected(SessionFileError{kind, bytes.error().message});
  }
  auto plain = dpapi_crypt(protection, as_bytes(*bytes), Crypt::Unprotect, key_wait);
  if (!plain) {
    // A key that cannot be reached within key_wait is kept apart from other unprotect failures.
    // restore_session keeps the file in that case but deletes it on Unprotect.
    const bool later = plain.error().kind == platform::ProtectionError::Kind::KeyUnavailable;
    return std::unexpected(SessionFileError{
        later ? ReadFailure::KeyUnavailable : ReadFailure::Unprotect, plain.error().text});
  }
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto stored = deserialize_stored_session(text);
  if (!stored)
    return std::unexpected(SessionFileError{ReadFailure::Invalid, stored.error().text()});
  return std::move(*stored);
}

std::expected<void, std::string> write_session_file(const std::filesystem::path& path,
                                                    platform::DataProtection& protection,
                                                    const StoredSession& stored) {
  if (auto made = platform::make_dirs(path.parent_path()); !made)
    return std::unexpected(made.error().message);
  const std::string json = serialize_stored_session(stored);
  auto sealed = dpapi_crypt(protection, as_bytes(json), Crypt::Protect);
  if (!sealed) return std::unexpected(sealed.error().text);
  const std::string_view bytes(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  if (auto written = platform::write_file_atomic(path, bytes, platform::PRIVATE_FILE_MODE);
      !written)
    return std::unexpected(written.error().message);
  return {};
}

void delete_session_file(const std::filesystem::path& path) {
  auto removed = platform::delete_file(path);
  // A file that is already gone counts as success, so deleting twice stays quiet. Other failures
  // are only logged, never returned.
  if (!removed && !removed.error().not_found()) {
    log::warn(STORE_TARGET, "nie można usunąć session.bin ({})", removed.error().message);
  }
}

}  // namespace kronvik
