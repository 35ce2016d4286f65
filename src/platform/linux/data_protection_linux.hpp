#pragma once
// Data protection on the Linux desktop: AES-256-GCM with the caller's entropy as associated
// data, under a random 256-bit key of the user. The key lives in the Secret Service (the
// desktop's keyring); when none answers, in a private key file in the config folder, which
// protects less (anyone who can read the user's files can read it) and is logged as such.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/ports/data_protection.hpp"

namespace kronvik::platform {

struct LinuxDataProtectionOptions {
  bool use_secret_service = true;
  // How long one Secret Service call may take before the key file is used instead.
  std::chrono::milliseconds secret_service_timeout{std::chrono::seconds(5)};
  // Empty: config_dir()/session.key.
  std::optional<std::filesystem::path> key_file;
};

std::unique_ptr<DataProtection> make_linux_data_protection(LinuxDataProtectionOptions options = {});

// The Secret Service side alone (for the adapter and its tests): the stored key, nothing when
// the service answered without one, or the error when no service answered in time.
namespace secret_service {
std::expected<std::optional<std::string>, std::string> lookup_key(std::chrono::milliseconds timeout);
std::expected<void, std::string> store_key(const std::string& key_base64,
                                           std::chrono::milliseconds timeout);
std::expected<void, std::string> clear_key(std::chrono::milliseconds timeout);
}  // namespace secret_service

}  // namespace kronvik::platform
