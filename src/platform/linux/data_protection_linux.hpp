#pragma once
// Data protection on the Linux desktop: AES-256-GCM with the caller's entropy as associated
// data, under a random 256-bit key of the user. The key lives in the Secret Service (the
// desktop's keyring); when none answers, in a private key file in the config folder, which
// protects less (anyone who can read the user's files can read it) and is logged as such.
//
// The keyring is asked once, on a thread of its own from the moment the adapter is made, so
// that the start does not wait for it. Unprotect tries the keyring's key and the key file's,
// so data written while the keyring was away still opens once it is back; it reports
// KeyUnavailable, never Failed, while the keyring has not answered.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/ports/data_protection.hpp"

namespace kronvik::platform {

struct LinuxDataProtectionOptions {
  bool use_secret_service = true;
  // How long the Secret Service may take before its key counts as unavailable.
  std::chrono::milliseconds secret_service_timeout{std::chrono::seconds(5)};
  // Empty: config_dir()/session.key.
  std::optional<std::filesystem::path> key_file;
};

std::unique_ptr<DataProtection> make_linux_data_protection(LinuxDataProtectionOptions options = {});

// The Secret Service side alone (for the adapter and its tests): the stored key, nothing when
// the service answered without one, or the error when no service answered in time, the call
// was stopped, the key sits in a locked collection, or none was found while a collection is
// locked (a store may hide the items of a locked collection).
namespace secret_service {
std::expected<std::optional<std::string>, std::string> lookup_key(std::chrono::milliseconds timeout,
                                                                  std::stop_token stop = {});
std::expected<void, std::string> store_key(const std::string& key_base64,
                                           std::chrono::milliseconds timeout);
std::expected<void, std::string> clear_key(std::chrono::milliseconds timeout);
}  // namespace secret_service

}  // namespace kronvik::platform
