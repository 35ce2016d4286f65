// AES-256-GCM under the user's session key. Blob layout: version byte 1, 12-byte nonce,
// ciphertext, 16-byte tag; the caller's entropy is the associated data.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>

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

ProtectionError failed(std::string text) {
  return {ProtectionError::Kind::Failed, std::move(text)};
}

ProtectionError unavailable(std::string_view why) {
  return {ProtectionError::Kind::KeyUnavailable,
          "klucz sesji niedostępny (" + std::string(why) + ")"};
}

// What the Secret Service said about the key, once per adapter.
struct ServiceKey {
  enum class State { Pending, Found, Absent, Unavailable } state = State::Pending;
  std::optional<Key> key;
  // Why its key is not used (for the key-file warning); set on an Absent answer, a new key
  // is not stored in the service either.
  std::string note;
};

class AesGcmProtection final : public DataProtection {
 public:
  explicit AesGcmProtection(LinuxDataProtectionOptions options) : options_(std::move(options)) {
    if (!options_.key_file) {
      if (auto dir = config_dir()) options_.key_file = *dir / "session.key";
    }
    if (options_.use_secret_service) {
      lookup_ = std::jthread([this](std::stop_token stop) { look_up_service_key(stop); });
    } else {
      service_ = {ServiceKey::State::Absent, std::nullopt, "wyłączona"};
    }
  }
  ~AesGcmProtection() override {
    lookup_ = {};  // stops and joins the lookup before the members go
    if (service_.key) OPENSSL_cleanse(service_.key->data(), service_.key->size());
    if (write_key_) OPENSSL_cleanse(write_key_->data(), write_key_->size());
  }

  std::expected<Bytes, ProtectionError> protect(std::span<const std::uint8_t> data,
                                                std::span<const std::uint8_t> entropy) override {
    auto key = key_for_writing();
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
      return std::unexpected(failed("szyfrowanie AES-GCM nie powiodło się"));
    }
    return out;
  }

  std::expected<Bytes, ProtectionError> unprotect(
      std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy,
      std::optional<std::chrono::milliseconds> key_wait) override {
    if (data.size() < 1 + NONCE_SIZE + TAG_SIZE || data[0] != VERSION)
      return std::unexpected(failed("nieprawidłowy format danych chronionych"));
    const ServiceKey service = service_key(key_wait);
    auto file = read_key_file();
    // Data written while the keyring was away is under the key file's key: try both.
    if (service.key) {
      if (auto out = decrypt(*service.key, data, entropy)) return std::move(*out);
    }
    if (file && *file) {
      if (auto out = decrypt(**file, data, entropy)) {
        warn_file_key(service.state == ServiceKey::State::Found     ? "dane pod kluczem z pliku"
                      : service.state == ServiceKey::State::Pending ? "brak odpowiedzi"
                                                                    : service.note);
        return std::move(*out);
      }
    }
    // Only when every source of a key has answered is a failure final.
    switch (service.state) {
      case ServiceKey::State::Pending:
        return std::unexpected(unavailable("Secret Service: brak odpowiedzi"));
      case ServiceKey::State::Unavailable:
        return std::unexpected(unavailable("Secret Service: " + service.note));
      case ServiceKey::State::Found:
      case ServiceKey::State::Absent:
        break;
    }
    if (!file) return std::unexpected(unavailable("plik klucza: " + file.error()));
    if (!service.key && !*file) return std::unexpected(failed("brak klucza sesji użytkownika"));
    return std::unexpected(
        failed("dane zmienione albo zaszyfrowane innym kluczem (błąd uwierzytelnienia)"));
  }

 private:
  static std::optional<Bytes> decrypt(const Key& key, std::span<const std::uint8_t> data,
                                      std::span<const std::uint8_t> entropy) {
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
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        (entropy.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, entropy.data(),
                                              static_cast<int>(entropy.size())) == 1) &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct, static_cast<int>(ct_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) == 1;
    if (!ok) {
      OPENSSL_cleanse(out.data(), out.size());
      return std::nullopt;
    }
    return out;
  }

  void look_up_service_key(std::stop_token stop) {
    auto found = secret_service::lookup_key(options_.secret_service_timeout, stop);
    ServiceKey answer;
    if (!found) {
      answer = {ServiceKey::State::Unavailable, std::nullopt, found.error()};
    } else if (!*found) {
      answer.state = ServiceKey::State::Absent;
    } else if (auto key = key_from_base64(**found)) {
      answer = {ServiceKey::State::Found, key, {}};
    } else {
      answer = {ServiceKey::State::Absent, std::nullopt,
                "klucz w magazynie ma nieprawidłowy format"};
    }
    if (found && *found) OPENSSL_cleanse((*found)->data(), (*found)->size());
    {
      std::lock_guard lock(mutex_);
      service_ = std::move(answer);
    }
    answered_.notify_all();
  }

  // The service's answer once it has come, or Pending after `wait`.
  ServiceKey service_key(std::optional<std::chrono::milliseconds> wait) {
    std::unique_lock lock(mutex_);
    const auto done = [this] { return service_.state != ServiceKey::State::Pending; };
    if (wait) {
      answered_.wait_for(lock, *wait, done);
    } else {
      answered_.wait(lock, done);
    }
    return service_;
  }

  // The key that new data is protected with, chosen once: the keyring's; else the key file's
  // (made when missing); a new key goes to the keyring when it answered without one.
  std::expected<Key, ProtectionError> key_for_writing() {
    std::lock_guard lock(write_mutex_);
    if (write_key_) return *write_key_;
    const ServiceKey service = service_key(std::nullopt);
    if (service.key) {
      write_key_ = service.key;
      return *write_key_;
    }
    std::string reason = service.note;
    auto file = read_key_file();
    // Never replace a key file that exists but cannot be read: data under it would be lost.
    if (!file) return std::unexpected(unavailable("plik klucza: " + file.error()));
    if (*file) {
      warn_file_key(reason);
      write_key_ = *file;
      return *write_key_;
    }

    Key key = random_key();
    if (service.state == ServiceKey::State::Absent && reason.empty()) {
      auto stored = secret_service::store_key(base64_encode(key), options_.secret_service_timeout);
      if (stored) {
        write_key_ = key;
        return *write_key_;
      }
      reason = stored.error();
    }
    if (!options_.key_file)
      return std::unexpected(failed("brak folderu konfiguracji dla klucza sesji"));
    if (auto made = make_dirs(options_.key_file->parent_path(), PRIVATE_DIR_MODE); !made)
      return std::unexpected(failed(made.error().message));
    std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto written = write_file_atomic(*options_.key_file, bytes, PRIVATE_FILE_MODE); !written)
      return std::unexpected(failed(written.error().message));
    warn_file_key(reason);
    write_key_ = key;
    return *write_key_;
  }

  // The key file's key; nothing when there is none (or it is not a key); the error when it
  // exists but cannot be read.
  std::expected<std::optional<Key>, std::string> read_key_file() const {
    if (!options_.key_file) return std::optional<Key>();
    auto bytes = read_file(*options_.key_file);
    if (!bytes) {
      if (bytes.error().not_found()) return std::optional<Key>();
      return std::unexpected(bytes.error().message);
    }
    // A key folder left wider by an earlier install is narrowed once its key is in use.
    (void)make_dirs(options_.key_file->parent_path(), PRIVATE_DIR_MODE);
    std::optional<Key> key;
    if (bytes->size() == KEY_SIZE) {
      key.emplace();
      std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes->data()), KEY_SIZE, key->begin());
    }
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
  }

  void warn_file_key(const std::string& service_note) {
    std::lock_guard lock(mutex_);
    if (warned_) return;
    warned_ = true;
    log::warn(
        TARGET,
        "klucz sesji przechowywany w pliku {} zamiast w magazynie kluczy (Secret Service: {}) "
        "– słabsza ochrona: plik chroni tylko prawo dostępu 0600",
        options_.key_file ? options_.key_file->string() : std::string("-"),
        service_note.empty() ? std::string("brak klucza") : service_note);
  }

  LinuxDataProtectionOptions options_;
  std::mutex mutex_;  // service_ and warned_
  std::condition_variable answered_;
  ServiceKey service_;
  bool warned_ = false;
  std::mutex write_mutex_;  // held while the key for writing is chosen (may store one)
  std::optional<Key> write_key_;
  std::jthread lookup_;  // last: it uses the members above
};

}  // namespace

std::unique_ptr<DataProtection> make_linux_data_protection(LinuxDataProtectionOptions options) {
  return std::make_unique<AesGcmProtection>(std::move(options));
}

}  // namespace kronvik::platform
