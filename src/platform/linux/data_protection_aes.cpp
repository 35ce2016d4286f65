// AES-256-GCM under the user's session key. Blob layout: version byte 1, 12-byte nonce,
// ciphertext, 16-byte tag; the caller's entropy is the associated data.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>

#include "log/logging.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "platform/ports/files.hpp"
#include "platform/ports/paths.hpp"
#include "platform/ports/random.hpp"

namespace kronvik::platform {
namespace {

constexpr std::string_view TARGET = "kronvik_windows::store";
constexpr std::uint8_t VERSION = 1;
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;

using Key = std::array<std::uint8_t, KEY_SIZE>;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Key> key_from_base64(std::string_view text) {
  if (text.size() != 4 * ((KEY_SIZE + 2) / 3)) return std::nullopt;
  std::array<std::uint8_t, 48> buf{};
  const int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // 32 bytes encode to 44 characters with one "=": the decoder reports 33.
  if (n != 33 || text.back() != '=') return std::nullopt;
  Key key{};
  std::copy_n(buf.begin(), KEY_SIZE, key.begin());
  OPENSSL_cleanse(buf.data(), buf.size());
  return key;
}

Key random_key() {
  Key key{};
  random_bytes(std::as_writable_bytes(std::span(key)));
  return key;
}

class AesGcmProtection final : public DataProtection {
 public:
  explicit AesGcmProtection(LinuxDataProtectionOptions options) : options_(std::move(options)) {
    if (!options_.key_file) {
      if (auto dir = config_dir()) options_.key_file = *dir / "session.key";
    }
  }
  ~AesGcmProtection() override {
    if (key_) OPENSSL_cleanse(key_->data(), key_->size());
  }

  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> data,
                                            std::span<const std::uint8_t> entropy) override {
    auto key = session_key(true);
    if (!key) return std::unexpected(key.error());
    std::array<std::uint8_t, NONCE_SIZE> nonce{};
    random_bytes(std::as_writable_bytes(std::span(nonce)));

    Bytes out(1 + NONCE_SIZE + data.size() + TAG_SIZE);
    out[0] = VERSION;
    std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    std::uint8_t* ct = out.data() + 1 + NONCE_SIZE;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce.data()) != 1 ||
        (!entropy.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, entropy.data(),
                                               static_cast<int>(entropy.size())) != 1) ||
        EVP_EncryptUpdate(ctx.get(), ct, &len, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, ct + data.size()) != 1) {
      return std::unexpected(std::string("szyfrowanie AES-GCM nie powiodło się"));
    }
    return out;
  }

  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> entropy) override {
    if (data.size() < 1 + NONCE_SIZE + TAG_SIZE || data[0] != VERSION)
      return std::unexpected(std::string("nieprawidłowy format danych chronionych"));
    auto key = session_key(false);
    if (!key) return std::unexpected(key.error());
    const std::uint8_t* nonce = data.data() + 1;
    const std::uint8_t* ct = nonce + NONCE_SIZE;
    const std::size_t ct_size = data.size() - 1 - NONCE_SIZE - TAG_SIZE;
    std::array<std::uint8_t, TAG_SIZE> tag{};
    std::copy_n(ct + ct_size, TAG_SIZE, tag.begin());

    Bytes out(ct_size);
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int final_len = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
        (entropy.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, entropy.data(),
                                              static_cast<int>(entropy.size())) == 1) &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct, static_cast<int>(ct_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) == 1;
    if (!ok) {
      OPENSSL_cleanse(out.data(), out.size());
      return std::unexpected(
          std::string("dane zmienione albo zaszyfrowane innym kluczem (błąd uwierzytelnienia)"));
    }
    return out;
  }

 private:
  // The user's key: from the Secret Service, else from the key file; made and stored when
  // `create` is set and none exists yet.
  std::expected<Key, std::string> session_key(bool create) {
    std::lock_guard lock(mutex_);
    if (key_) return *key_;

    std::optional<std::string> service_error;
    if (options_.use_secret_service) {
      auto found = secret_service::lookup_key(options_.secret_service_timeout);
      if (!found) {
        service_error = found.error();
      } else if (*found) {
        if (auto key = key_from_base64(**found)) {
          key_ = key;
          return *key_;
        }
        service_error = "klucz w magazynie ma nieprawidłowy format";
      }
    } else {
      service_error = "wyłączona";
    }

    if (auto key = read_key_file()) {
      warn_file_key(service_error);
      key_ = key;
      return *key_;
    }
    if (!create) return std::unexpected(std::string("brak klucza sesji użytkownika"));

    Key key = random_key();
    if (!service_error) {
      auto stored = secret_service::store_key(base64_encode(key), options_.secret_service_timeout);
      if (stored) {
        key_ = key;
        return *key_;
      }
      service_error = stored.error();
    }
    if (!options_.key_file)
      return std::unexpected(std::string("brak folderu konfiguracji dla klucza sesji"));
    if (auto made = make_dirs(options_.key_file->parent_path(), PRIVATE_DIR_MODE); !made)
      return std::unexpected(made.error().message);
    std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto written = write_file_atomic(*options_.key_file, bytes, PRIVATE_FILE_MODE); !written)
      return std::unexpected(written.error().message);
    warn_file_key(service_error);
    key_ = key;
    return *key_;
  }

  std::optional<Key> read_key_file() const {
    if (!options_.key_file) return std::nullopt;
    auto bytes = read_file(*options_.key_file);
    if (!bytes || bytes->size() != KEY_SIZE) return std::nullopt;
    Key key{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes->data()), KEY_SIZE, key.begin());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
  }

  void warn_file_key(const std::optional<std::string>& service_error) {
    if (warned_) return;
    warned_ = true;
    log::warn(
        TARGET,
        "klucz sesji przechowywany w pliku {} zamiast w magazynie kluczy (Secret Service: {}) "
        "– słabsza ochrona: plik chroni tylko prawo dostępu 0600",
        options_.key_file ? options_.key_file->string() : std::string("-"),
        service_error.value_or("brak klucza"));
  }

  LinuxDataProtectionOptions options_;
  std::mutex mutex_;
  std::optional<Key> key_;
  bool warned_ = false;
};

}  // namespace

std::unique_ptr<DataProtection> make_linux_data_protection(LinuxDataProtectionOptions options) {
  return std::make_unique<AesGcmProtection>(std::move(options));
}

}  // namespace kronvik::platform
